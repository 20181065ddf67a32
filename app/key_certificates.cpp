#include "app/key_certificates.h"

#include <cstring>

namespace qx::app {

std::vector<SlotCertificate> KeyCertificates(CKeyContext& ctx, bool signatureFirst) {
  std::vector<SlotCertificate> out;
  const uint32_t order[2] = {signatureFirst ? kKeySpecSignature : kKeySpecExchange,
                             signatureFirst ? kKeySpecExchange : kKeySpecSignature};
  for (KeyEntry& container : ctx.Containers().Snapshot()) {
    for (uint32_t spec : order) {
      const KeyPairEntry* pair = container.Pair(spec);
      if (pair == nullptr || !pair->certificatePresent) continue;
      SlotCertificate c;
      c.container.assign(container.name, strnlen(container.name, sizeof container.name));
      c.keySpec = spec;
      c.algorithm = pair->algorithm;
      const uint32_t len = pair->certificateLength <= sizeof pair->certificate ? pair->certificateLength : 0;
      c.der.assign(pair->certificate, pair->certificate + len);
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace qx::app
