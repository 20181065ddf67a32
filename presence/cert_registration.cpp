#include "presence/cert_registration.h"

#include <cstring>

#include "platform/certstore.h"
#include "base/bytes.h"
#include "support/encodings.h"

namespace {

using qx::certstore::Database;

int AddCert(Database* db, const char* store, const char* containerName, const uint8_t* cert, uint32_t keySpec,
            uint32_t len) {
  if (db == nullptr || cert == nullptr || len == 0 || containerName == nullptr) return -1;
  std::string ansi = qx::FieldText(containerName, qx::kTextField);
  qx::certstore::KeyProvInfo prov;
  if (!qx::AnsiToUtf8(ansi, prov.containerName)) return -1;
  prov.providerName = qx::presence::kKeyProviderName;
  prov.providerType = qx::presence::kKeyProviderType;
  prov.flags = 0;
  prov.keySpec = keySpec;
  return db->AddOrReplace(store, cert, len, &prov) ? 0 : -1;
}

int DeleteCert(Database* db, const std::u16string& name, const char* store) {
  // An empty search text would match every certificate of the store.
  if (db == nullptr || name.empty() || store == nullptr) return -1;
  std::string text;
  if (!qx::WideToUtf8(name, text)) return -1;
  qx::certstore::Certificate found;
  const std::string provider = qx::presence::kKeyProviderName;
  if (db->FindFirstBySubject(store, text, &provider, found) != Database::FindResult::kFound) return -1;
  return db->Delete(found.id) ? 0 : -1;
}

}  // namespace

namespace qx::presence {

CertStoreBatch::CertStoreBatch() = default;
CertStoreBatch::~CertStoreBatch() = default;

Database* CertStoreBatch::Stores() {
  if (!opened_) {
    db_ = Database::Open();
    opened_ = true;
  }
  return db_.get();
}

int CertStoreBatch::Add(const char* store, const char* containerName, const uint8_t* cert, uint32_t keySpec,
                        uint32_t len) {
  return AddCert(Stores(), store, containerName, cert, keySpec, len);
}

int CertStoreBatch::Delete(const std::u16string& name, const char* store) { return DeleteCert(Stores(), name, store); }

int CertStoreBatch::DeleteRegistered(const char* store, const std::string& sha1) {
  Database* db = Stores();
  if (db == nullptr || store == nullptr || sha1.empty()) return -1;
  return db->DeleteBySha1(store, sha1, kKeyProviderName) ? 0 : -1;
}

}  // namespace qx::presence

std::u16string GetCertCommonName(const uint8_t* cert, uint32_t len) {
  if (cert == nullptr || len == 0) return {};
  std::u16string name;
  if (!qx::Utf8ToWide(qx::certstore::DisplayName(cert, len), name)) return {};
  if (name.size() > qx::presence::kMaxCommonName) {
    size_t n = qx::presence::kMaxCommonName;
    // Never leave half of a surrogate pair at the end.
    if (name[n - 1] >= 0xD800 && name[n - 1] <= 0xDBFF) --n;
    name.resize(n);
  }
  return name;
}

int AddCertToMyStore(const char* containerName, const uint8_t* cert, uint32_t keySpec, uint32_t len) {
  return qx::presence::CertStoreBatch().Add(qx::presence::kMyStore, containerName, cert, keySpec, len);
}

int AddCertToGmStore(const char* containerName, const uint8_t* cert, uint32_t keySpec, uint32_t len) {
  return qx::presence::CertStoreBatch().Add(qx::presence::kGmStore, containerName, cert, keySpec, len);
}

int DeleteCertFromMyStore(const std::u16string& name) {
  return qx::presence::CertStoreBatch().Delete(name, qx::presence::kMyStore);
}

int DeleteCertFromNamedStore(const std::u16string& name, const char* storeName) {
  return qx::presence::CertStoreBatch().Delete(name, storeName);
}
