#include "web/errors.h"

namespace qx::web {

const char* ErrorName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kBadRequest: return "bad_request";
    case ErrorCode::kOriginNotAllowed: return "origin_not_allowed";
    case ErrorCode::kNoManager: return "no_manager";
    case ErrorCode::kNoKey: return "no_key";
    case ErrorCode::kNoCertificate: return "no_certificate";
    case ErrorCode::kBadDocument: return "bad_document";
    case ErrorCode::kKeyBusy: return "key_busy";
    case ErrorCode::kKeyRemoved: return "key_removed";
    case ErrorCode::kCancelledOnKey: return "cancelled_on_key";
    case ErrorCode::kKeyTimeout: return "key_timeout";
    case ErrorCode::kPinWrong: return "pin_wrong";
    case ErrorCode::kPinLocked: return "pin_locked";
    case ErrorCode::kCancelled: return "cancelled";
    case ErrorCode::kKeyError: return "key_error";
  }
  return "key_error";
}

const char* ErrorSentence(ErrorCode code) {
  switch (code) {
    case ErrorCode::kBadRequest: return "The request was not understood.";
    case ErrorCode::kOriginNotAllowed: return "This site may not use the security key.";
    case ErrorCode::kNoManager: return "The key manager (QXUKeyManager) is not running: plug the key in, or start it.";
    case ErrorCode::kNoKey: return "No security key is plugged in.";
    case ErrorCode::kNoCertificate: return "None of the keys plugged in holds this certificate.";
    case ErrorCode::kBadDocument: return "The transaction gives nothing to show on the key's screen.";
    case ErrorCode::kKeyBusy: return "The key is busy with another signature; try again once it is done.";
    case ErrorCode::kKeyRemoved: return "The key was pulled out before the signature was made.";
    case ErrorCode::kCancelledOnKey: return "The transaction was cancelled on the key.";
    case ErrorCode::kKeyTimeout: return "Nobody acted on the key in time.";
    case ErrorCode::kPinWrong: return "The PIN typed on the key was wrong.";
    case ErrorCode::kPinLocked: return "The key's PIN is locked: too many wrong PINs. Contact the bank.";
    case ErrorCode::kCancelled: return "The signature was cancelled by the page.";
    case ErrorCode::kKeyError: return "The key could not make the signature.";
  }
  return "The key could not make the signature.";
}

}  // namespace qx::web
