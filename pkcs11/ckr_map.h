#pragma once
// The manager's answers as PKCS#11 return values.
#include "pkcs11/cryptoki.h"
#include "pkcs11/key_requests.h"

namespace qx::p11 {

// What the request was for: the same status means different things to different callers.
enum class Purpose { kRead, kLogin, kSign, kDecrypt, kGenerate, kWrite, kRandom };

// A failed outcome as a return value. Outcomes that tell of a key gone are the module's to handle
// first (Module::Failed); here they give CKR_DEVICE_REMOVED.
CK_RV ToCkr(const Outcome& o, Purpose p);

// Statuses that say the container, pair or certificate is not (or no longer) on the key.
bool IsMissingOnKey(const Outcome& o);

}  // namespace qx::p11
