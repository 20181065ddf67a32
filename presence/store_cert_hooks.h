#pragma once
// The certificate stores behind the hooks through which a new container deletes the certificates of
// the containers it replaces: by their SHA-1, through the registry of what the manager registered.
#include "keys/cert_hooks.h"

namespace qx {

class CCertRegistry;

class CStoreCertHooks : public ICertHooks {
 public:
  explicit CStoreCertHooks(CCertRegistry& registry) : registry_(registry) {}
  void DeleteReplacedCertificate(const char* devicePath, const uint8_t* certificate, uint32_t length) override;

 private:
  CCertRegistry& registry_;
};

}  // namespace qx
