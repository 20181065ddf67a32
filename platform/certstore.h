#pragma once
// The user's certificate stores: named stores of DER certificates, each certificate known by its
// SHA-1 within its store, optionally bound to a key by the key-provider property. One SQLite
// database per user (<data>/certstores.db), shared safely by the user's processes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace qx::certstore {

// The key-provider property of a certificate: which provider and container hold its private key.
struct KeyProvInfo {
  std::string containerName;  // UTF-8
  std::string providerName;
  uint32_t providerType = 0;
  uint32_t flags = 0;
  uint32_t keySpec = 0;
};

struct Certificate {
  int64_t id = 0;
  std::string store;
  std::vector<uint8_t> der;
  std::string sha1;     // 40 upper-case hexadecimal digits
  std::string subject;  // SubjectText of the certificate
  bool hasKeyProv = false;
  KeyProvInfo keyProv;
};

// Longest certificate we keep; the key's certificates are far smaller.
inline constexpr size_t kMaxCertificate = 64 * 1024;

// The SHA-1 of a certificate that decodes, as the stores keep it (40 upper-case hexadecimal digits);
// empty otherwise.
std::string CertificateSha1(const uint8_t* der, size_t len);

// The subject as searched: "CN=..., O=..." in the certificate's order, values in UTF-8 unescaped.
// Empty when der does not decode.
std::string SubjectText(const uint8_t* der, size_t len);
// The name shown for a certificate: the first common name; a subject without one falls back, in
// this order, to the organisational unit, the organisation, the e-mail address of the subject, the
// first e-mail address of the alternative names, and last the whole subject text; the same order
// the desktop's certificate tools use for a display name. Empty when der does not decode.
std::string DisplayName(const uint8_t* der, size_t len);

class Database {
 public:
  // <data>/certstores.db, created on first use (0600).
  static std::unique_ptr<Database> Open(std::string* error = nullptr);
  static std::unique_ptr<Database> OpenFile(const std::string& path, std::string* error = nullptr);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Adds the certificate to store (made on first use), or replaces the one of the same SHA-1 there
  // together with its property; prov null leaves the certificate without one. false on a DER that
  // does not decode, a certificate over kMaxCertificate, or a database failure.
  bool AddOrReplace(const std::string& store, const uint8_t* der, size_t len, const KeyProvInfo* prov,
                    std::string* error = nullptr);

  enum class FindResult { kFound, kNotFound, kFailed };
  // The first certificate of store, in the order they were added, whose subject text contains text
  // without regard to ASCII letter case. With provider given, only certificates whose key-provider
  // property names exactly that provider are considered.
  FindResult FindFirstBySubject(const std::string& store, const std::string& text, const std::string* provider,
                                Certificate& out);
  // false when no such certificate was there or on failure.
  bool Delete(int64_t id);
  // Deletes the certificate of that SHA-1 from store when its key-provider property names exactly
  // provider; a certificate without the property or of another provider stays. true when one went.
  bool DeleteBySha1(const std::string& store, const std::string& sha1, const std::string& provider);
  // Every certificate of store (all stores when empty), by store name and then in the order added.
  bool List(const std::string& store, std::vector<Certificate>& out);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace qx::certstore
