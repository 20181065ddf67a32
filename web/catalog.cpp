#include "web/catalog.h"

namespace qx::web {

Reply ReadKeyCertificates(KeyLine& line, const std::string& keyId, std::vector<CertificateEntry>& out) {
  out.clear();
  KeyCalls key(line, keyId);
  std::vector<rec::ContainerInfo> containers;
  Reply r = key.Containers(containers);
  if (!r.ok()) return r;
  for (const rec::ContainerInfo& c : containers) {
    for (uint32_t spec : {kKeySpecSignature, kKeySpecExchange}) {
      if (!(spec == kKeySpecSignature ? c.sigCert : c.exCert)) continue;
      CertificateEntry e;
      e.container = c.name;
      e.keySpec = spec;
      r = key.Certificate(e.container, spec, e.der);
      if (r.kind == Reply::Kind::kStatus) continue;  // gone since the containers were read
      if (!r.ok()) return r;
      // Only what can be signed with is of use to a page.
      if (ReadCertificateFacts(e.der, e.facts)) out.push_back(std::move(e));
    }
  }
  return Reply{Reply::Kind::kOk, 0};
}

Reply ReadCatalog(KeyLine& line, std::vector<CatalogKey>& out) {
  out.clear();
  uint32_t count = 0;
  std::vector<KeyEntry> keys;
  Reply r = KeyCalls::ListKeys(line, count, &keys);
  if (!r.ok()) return r;
  for (KeyEntry& k : keys) {
    CatalogKey entry{std::move(k), false, {}};
    r = ReadKeyCertificates(line, entry.key.keyId, entry.certificates);
    if (r.kind == Reply::Kind::kReserved) {
      entry.busy = true;
    } else if (r.kind == Reply::Kind::kNoKey || r.kind == Reply::Kind::kStatus) {
      continue;
    } else if (!r.ok()) {
      return r;
    }
    out.push_back(std::move(entry));
  }
  return Reply{Reply::Kind::kOk, 0};
}

}  // namespace qx::web
