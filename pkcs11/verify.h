#pragma once
// This process's verification of the customer's PIN on the key: with the caller's PIN as an encrypted
// block, or typed on the key's keypad. A success is the process's own verification until a signature
// uses it up; no login or operation of the module stands on anything else.
#include <memory>

#include "pkcs11/module.h"

namespace qx::p11 {

// Verifies on the key (no lock held): a null PIN asks the keypad. With factoryPinCheck (a user's
// login) a key that still has its factory PIN answers CKR_PIN_EXPIRED and leaves no verification
// behind. That check is one more request, and a slow one right after a verification, so the
// verification an operation makes for itself goes without it.
CK_RV VerifyOnKey(Module& m, const std::shared_ptr<Token>& token, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen,
                  bool factoryPinCheck);

// A request about the token's PIN on its way to the key, counted for as long as it lives (no lock
// held by the caller).
class PinRequest {
 public:
  PinRequest(Module& m, std::shared_ptr<Token> token);
  ~PinRequest();
  PinRequest(const PinRequest&) = delete;
  PinRequest& operator=(const PinRequest&) = delete;

 private:
  Module& m_;
  std::shared_ptr<Token> token_;
};

// Reads the key's PIN state into the token, unless a request about the PIN is already on its way
// there: the manager holds the key for that one, so the state last read stands in (no lock held).
// CKR_TOKEN_NOT_PRESENT when the key went.
CK_RV RefreshPinState(Module& m, const std::shared_ptr<Token>& token);

}  // namespace qx::p11
