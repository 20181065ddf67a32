#include "presence/store_cert_hooks.h"

#include "presence/cert_registration.h"

namespace qx {

std::u16string CStoreCertHooks::GetCertCommonName(const uint8_t* certificate, uint32_t length) {
  return ::GetCertCommonName(certificate, length);
}

void CStoreCertHooks::DeleteCertFromMyStore(const std::u16string& searchText) { ::DeleteCertFromMyStore(searchText); }

}  // namespace qx
