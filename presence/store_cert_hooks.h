#pragma once
// The certificate stores behind the hooks through which a new container deletes the certificates of
// the containers it replaces.
#include "broker/cert_hooks.h"

namespace qx {

class CStoreCertHooks : public ICertHooks {
 public:
  std::u16string GetCertCommonName(const uint8_t* certificate, uint32_t length) override;
  void DeleteCertFromMyStore(const std::u16string& searchText) override;
};

}  // namespace qx
