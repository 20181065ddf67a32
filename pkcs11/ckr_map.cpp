#include "pkcs11/ckr_map.h"

#include "base/status.h"

namespace qx::p11 {
namespace {

// The key's "incorrect parameters in the data field": a block that does not unpad, or data it
// cannot sign.
constexpr Status kKeyDataIncorrect = 0x80340008;

CK_RV StatusToCkr(Status st, Purpose p) {
  switch (st) {
    case kScardInvalidChv: return CKR_PIN_INCORRECT;
    case kScardChvBlocked: return CKR_PIN_LOCKED;
    // Cancelled on the keypad, or nobody typed before the key gave up waiting.
    case kScardCancelledByUser:
    case kScardTimeout: return CKR_FUNCTION_CANCELED;
    // The key wants a verified PIN and has none (a signature used it up, or another program's).
    case kScardSecurityViolation: return CKR_USER_NOT_LOGGED_IN;
    case kScardNoKeyContainer:
    case kNoSuchKeyPair:
    case kScardNoSuchCertificate:
      return (p == Purpose::kSign || p == Purpose::kDecrypt) ? CKR_KEY_HANDLE_INVALID : CKR_FUNCTION_FAILED;
    case kKeyDataIncorrect:
      if (p == Purpose::kDecrypt) return CKR_ENCRYPTED_DATA_INVALID;
      return p == Purpose::kSign ? CKR_DATA_INVALID : CKR_DEVICE_ERROR;
    case kScardInvalidValue:
      if (p == Purpose::kDecrypt) return CKR_ENCRYPTED_DATA_LEN_RANGE;
      return p == Purpose::kSign ? CKR_DATA_LEN_RANGE : CKR_FUNCTION_FAILED;
    case kRefused: return CKR_FUNCTION_FAILED;
    default: return CKR_DEVICE_ERROR;
  }
}

}  // namespace

CK_RV ToCkr(const Outcome& o, Purpose p) {
  switch (o.kind) {
    case Outcome::Kind::kOk: return CKR_OK;
    case Outcome::Kind::kStatus: return StatusToCkr(o.status, p);
    case Outcome::Kind::kNoKey:
    case Outcome::Kind::kNoManager: return CKR_DEVICE_REMOVED;
    // Another program reserved the key for its session.
    case Outcome::Kind::kReserved: return CKR_FUNCTION_FAILED;
    case Outcome::Kind::kTimeout:
    case Outcome::Kind::kFailed: return CKR_DEVICE_ERROR;
  }
  return CKR_GENERAL_ERROR;
}

bool IsMissingOnKey(const Outcome& o) {
  return o.kind == Outcome::Kind::kStatus &&
         (o.status == kScardNoKeyContainer || o.status == kNoSuchKeyPair || o.status == kScardNoSuchCertificate);
}

}  // namespace qx::p11
