#pragma once
// What CreateContainer needs of the certificate stores: before a new container replaces the old
// ones, their certificates leave the user's "MY" store. The certificate registration installs the
// real hooks; until then nothing is deleted.
#include <cstdint>

namespace qx {

class ICertHooks {
 public:
  virtual ~ICertHooks() = default;
  // The certificate of a container that the key at devicePath no longer holds leaves "MY", unless
  // another key holds it too.
  virtual void DeleteReplacedCertificate(const char* devicePath, const uint8_t* certificate, uint32_t length) = 0;
};

// The process's hooks: the do-nothing ones unless others were installed.
ICertHooks& CertHooks();
// Installs hooks (nullptr restores the do-nothing ones); returns the previous ones (nullptr for
// the do-nothing ones).
ICertHooks* SetCertHooks(ICertHooks* hooks);

}  // namespace qx
