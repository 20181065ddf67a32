#pragma once
// The errors a page is answered with: a code for its program and a sentence for its customer.
#include <cstdint>
#include <string>

namespace qx::web {

enum class ErrorCode {
  kBadRequest,          // not a request of ours: framing, JSON, type, a field missing or malformed
  kOriginNotAllowed,    // the page's site is not one of the bank's
  kNoManager,           // no key manager runs for this user
  kNoKey,               // no key plugged in, or none holds the certificate named
  kNoCertificate,       // the keys plugged in hold no such certificate
  kBadDocument,         // the transaction gives nothing to show on the key
  kKeyBusy,             // another page (or program) is signing with the key
  kKeyRemoved,          // the key was pulled out during the signature
  kCancelledOnKey,      // the customer pressed cancel on the key
  kKeyTimeout,          // nobody acted on the key in time
  kPinWrong,            // the PIN typed on the key was wrong (tries left given)
  kPinLocked,           // no tries left
  kCancelled,           // the page cancelled the signature
  kKeyError,            // the key or the manager failed otherwise (status given)
};

// The code as pages see it: "bad_request", "origin_not_allowed", ...
const char* ErrorName(ErrorCode code);
// The sentence for a customer, in English; details (tries left, status) are added by the answer.
const char* ErrorSentence(ErrorCode code);

// An error with what it carries besides its code.
struct WebError {
  ErrorCode code = ErrorCode::kKeyError;
  std::string detail;     // replaces the sentence when not empty
  int triesLeft = -1;     // kPinWrong, kPinLocked
  uint32_t status = 0;    // the key's status, when one was given
};

inline WebError ErrorOf(ErrorCode code, std::string detail = {}) {
  WebError e;
  e.code = code;
  e.detail = std::move(detail);
  return e;
}

}  // namespace qx::web
