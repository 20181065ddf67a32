/*
 * Fills the protected-file key set from the key settings and wipes it on destruction.
 */
#include "filecrypt/protected_file_keys.h"

#include <openssl/crypto.h>

#include "support/settings.h"

namespace qx {

// Wipes every key and mask field; each copy made by the defaulted copy members is wiped in the
// same way when it is destroyed.
ProtectedFileKeys::~ProtectedFileKeys() {
  OPENSSL_cleanse(headerMask.data(), headerMask.size());
  OPENSSL_cleanse(tripleDesKey.data(), tripleDesKey.size());
  OPENSSL_cleanse(desKey.data(), desKey.size());
  OPENSSL_cleanse(&legacyMask, sizeof legacyMask);
}

ProtectedFileKeys ProtectedFileKeys::FromSettings(const KeySettings& settings) {
  ProtectedFileKeys k;
  k.headerMask = settings.fileHeaderMask;
  k.legacyMask = settings.fileLegacyMask;
  // tripleDesKey comes through an accessor; the other values are copied straight from fields.
  k.tripleDesKey = settings.FileTripleDesKey();
  k.desKey = settings.fileDesKey;
  return k;
}

bool ProtectedFileKeys::FromProcessSettings(ProtectedFileKeys& out, std::string* error) {
  const KeySettings* settings = ProcessKeySettings(error);
  // On failure out is left unchanged.
  if (!settings) return false;
  out = FromSettings(*settings);
  return true;
}

}  // namespace qx
