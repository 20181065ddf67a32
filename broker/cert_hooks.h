#pragma once
// What CreateContainer needs of the certificate stores: before a new container replaces the old
// ones, their certificates leave the user's "MY" store. The certificate registration installs the
// real hooks; until then nothing is looked up or deleted.
#include <cstdint>
#include <string>

namespace qx {

class ICertHooks {
 public:
  virtual ~ICertHooks() = default;
  // The certificate's display name; empty when the bytes are missing or do not decode.
  virtual std::u16string GetCertCommonName(const uint8_t* certificate, uint32_t length) = 0;
  // Deletes one certificate found by that search text from the current user's "MY" store.
  virtual void DeleteCertFromMyStore(const std::u16string& searchText) = 0;
};

// The process's hooks: the do-nothing ones unless others were installed.
ICertHooks& CertHooks();
// Installs hooks (nullptr restores the do-nothing ones); returns the previous ones (nullptr for
// the do-nothing ones).
ICertHooks* SetCertHooks(ICertHooks* hooks);

}  // namespace qx
