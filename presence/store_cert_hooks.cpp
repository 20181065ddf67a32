#include "presence/store_cert_hooks.h"

#include "presence/cert_registry.h"

namespace qx {

void CStoreCertHooks::DeleteReplacedCertificate(const char* devicePath, const uint8_t* certificate,
                                                uint32_t length) {
  if (devicePath != nullptr) registry_.RemoveReplaced(devicePath, certificate, length);
}

}  // namespace qx
