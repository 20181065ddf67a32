#pragma once
// The keys' certificates in the user's stores, bound to the key's own provider and container.
// Every function opens the stores and closes them before it returns; a CertStoreBatch keeps them
// open for the run of additions and deletions of one key.
#include <cstdint>
#include <memory>
#include <string>

namespace qx::certstore {
class Database;
}

namespace qx::presence {

inline constexpr const char* kMyStore = "MY";
inline constexpr const char* kGmStore = "TAVO-GM";
inline constexpr const char* kKeyProviderName = "Pelkor USB KEY Cryptographic Service Provider 0.0.1.0";
inline constexpr uint32_t kKeyProviderType = 1;  // PROV_RSA_FULL, also for the elliptic-curve pairs
// A name is shown and searched with at most this many UTF-16 characters.
inline constexpr size_t kMaxCommonName = 511;

// Opened at the first call, closed at its end. Add and Delete answer as the functions below
// (AddCertTo...Store, DeleteCertFromNamedStore) do for the given store.
class CertStoreBatch {
 public:
  CertStoreBatch();
  ~CertStoreBatch();
  CertStoreBatch(const CertStoreBatch&) = delete;
  CertStoreBatch& operator=(const CertStoreBatch&) = delete;

  int Add(const char* store, const char* containerName, const uint8_t* cert, uint32_t keySpec, uint32_t len);
  int Delete(const std::u16string& name, const char* store);
  // Deletes the certificate of that SHA-1 (as the stores keep it) when it is registered for the key's
  // provider. 0 when it went, -1 otherwise.
  int DeleteRegistered(const char* store, const std::string& sha1);

 private:
  certstore::Database* Stores();

  std::unique_ptr<certstore::Database> db_;
  bool opened_ = false;
};

}  // namespace qx::presence

// The name shown for the certificate and searched for on deletion; empty when the bytes are
// missing or do not decode.
std::u16string GetCertCommonName(const uint8_t* cert, uint32_t len);

// containerName is ANSI text (the settings' code page, GBK by default), NUL-terminated.
// 0 success, -1 failure.
int AddCertToMyStore(const char* containerName, const uint8_t* cert, uint32_t keySpec, uint32_t len);
int AddCertToGmStore(const char* containerName, const uint8_t* cert, uint32_t keySpec, uint32_t len);

// Deletes the first certificate of the store whose subject contains name (letter case ignored)
// and that is registered for the key's provider; certificates the user added otherwise are never
// touched, and an empty name deletes nothing. 0 when one was deleted, -1 otherwise.
int DeleteCertFromMyStore(const std::u16string& name);
int DeleteCertFromNamedStore(const std::u16string& name, const char* storeName);
