#pragma once
// What CreateContainer needs of the certificate stores: before a new container replaces the old
// ones, their certificates leave the user's "MY" store. The certificate registration puts the real
// hooks into the manager's key services; until then nothing is deleted.
#include <cstdint>

namespace qx {

class ICertHooks {
 public:
  virtual ~ICertHooks() = default;
  // The certificate of a container that the key at devicePath no longer holds leaves "MY", unless
  // another key holds it too.
  virtual void DeleteReplacedCertificate(const char* devicePath, const uint8_t* certificate, uint32_t length) = 0;
};

// Without stores to keep: nothing is deleted.
class NoCertHooks : public ICertHooks {
 public:
  void DeleteReplacedCertificate(const char*, const uint8_t*, uint32_t) override {}
};

}  // namespace qx
