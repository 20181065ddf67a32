#include "presence/cert_registry.h"

#include <algorithm>
#include <cstring>

#include "keys/key_list.h"
#include "platform/certstore.h"
#include "presence/cert_registration.h"
#include "base/status.h"

namespace qx {
namespace {

bool SameEntry(const char* store, const std::string& sha1, const char* otherStore, const std::string& otherSha1) {
  return std::strcmp(store, otherStore) == 0 && sha1 == otherSha1;
}

}  // namespace

std::vector<CCertRegistry::Key>::iterator CCertRegistry::Find(const std::string& devicePath) {
  return std::find_if(keys_.begin(), keys_.end(),
                      [&](const Key& k) { return SamePath(k.devicePath.c_str(), devicePath.c_str()); });
}

bool CCertRegistry::HeldByAnother(const Key* except, const Entry& entry) const {
  for (const Key& k : keys_) {
    if (&k == except) continue;
    for (const Entry& e : k.entries)
      if (SameEntry(e.store, e.sha1, entry.store, entry.sha1)) return true;
  }
  return false;
}

bool CCertRegistry::Register(const std::string& devicePath, const std::vector<CachedCertificate>& certs) {
  std::lock_guard g(lock_);
  if (shutDown_) return false;
  auto it = Find(devicePath);
  Key& key = it != keys_.end() ? *it : keys_.emplace_back(Key{devicePath, {}});
  presence::CertStoreBatch stores;
  for (const CachedCertificate& c : certs) {
    if (c.der.empty()) continue;
    const std::string sha1 = certstore::CertificateSha1(c.der.data(), c.der.size());
    if (sha1.empty()) continue;
    const uint16_t rsa = c.keySpec == kKeySpecExchange ? kAlgRsaKeyx : kAlgRsaSign;
    const char* store = c.algorithm == rsa ? presence::kMyStore : presence::kGmStore;
    // Remembered even when the stores refuse it now: deleting one that is not there is harmless,
    // forgetting one that is there is not.
    const bool known = std::any_of(key.entries.begin(), key.entries.end(),
                                   [&](const Entry& e) { return SameEntry(e.store, e.sha1, store, sha1); });
    if (!known) key.entries.push_back(Entry{store, sha1});
    stores.Add(store, c.container.c_str(), c.der.data(), c.keySpec, static_cast<uint32_t>(c.der.size()));
  }
  return true;
}

void CCertRegistry::RemoveKey(const std::string& devicePath) {
  std::lock_guard g(lock_);
  auto it = Find(devicePath);
  if (it == keys_.end()) return;
  const Key gone = std::move(*it);
  keys_.erase(it);
  presence::CertStoreBatch stores;
  for (const Entry& e : gone.entries)
    if (!HeldByAnother(nullptr, e)) stores.DeleteRegistered(e.store, e.sha1);
}

void CCertRegistry::RemoveReplaced(const std::string& devicePath, const uint8_t* der, uint32_t len) {
  if (der == nullptr || len == 0) return;
  const Entry replaced{presence::kMyStore, certstore::CertificateSha1(der, len)};
  if (replaced.sha1.empty()) return;
  std::lock_guard g(lock_);
  const Key* key = nullptr;
  if (auto it = Find(devicePath); it != keys_.end()) {
    std::erase_if(it->entries,
                  [&](const Entry& e) { return SameEntry(e.store, e.sha1, replaced.store, replaced.sha1); });
    key = &*it;
  }
  if (!HeldByAnother(key, replaced)) presence::CertStoreBatch().DeleteRegistered(replaced.store, replaced.sha1);
}

void CCertRegistry::Shutdown() {
  std::lock_guard g(lock_);
  if (shutDown_) return;
  shutDown_ = true;
  presence::CertStoreBatch stores;
  for (const Key& k : keys_)
    for (const Entry& e : k.entries) stores.DeleteRegistered(e.store, e.sha1);
  keys_.clear();
}

}  // namespace qx
