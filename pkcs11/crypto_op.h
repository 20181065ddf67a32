#pragma once
// What signing and decryption share: starting an operation with a private key, and running its one
// request to the key with the session marked busy meanwhile.
#include <functional>

#include "pkcs11/module.h"

namespace qx::p11 {

// C_SignInit / C_DecryptInit: checks the mechanism against the key and starts the operation.
CK_RV StartOp(Module& m, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
              CryptoOp::Kind kind);

// The session with an operation of that kind, marked busy while the caller works it. rv says why
// there is none.
class ActiveOp {
 public:
  ActiveOp(Module& m, CK_SESSION_HANDLE handle, CryptoOp::Kind kind);
  ~ActiveOp();
  ActiveOp(const ActiveOp&) = delete;
  ActiveOp& operator=(const ActiveOp&) = delete;

  CK_RV rv() const { return rv_; }
  Session& session() { return *s_; }
  CryptoOp& op() { return s_->op; }
  // Ends the operation (its collected input wiped) and returns rv.
  CK_RV End(CK_RV rv);
  // Makes sure the key holds this process's own verification for the operation: a context-specific
  // login for it, or a verification of this process not yet used up; else the customer types the PIN
  // on the keypad now (madeNow). A failure ends the operation.
  CK_RV Verified(bool& madeNow);
  // A signature was asked of the key: whatever verification it stood on is gone.
  void UsedUp();
  // Runs a request to the key without the module's lock; the session stays busy.
  Outcome Unlocked(const std::function<Outcome(KeyRequests&)>& request);
  // Ends the operation after a failed request, with the return value the failure maps to.
  CK_RV Failed(const Outcome& o, Purpose p);

 private:
  Module& m_;
  std::unique_lock<std::mutex> lock_;
  std::shared_ptr<Session> s_;
  CK_RV rv_ = CKR_OK;
};

// The key refused for want of a verified PIN: an earlier verification was used up elsewhere meanwhile.
bool NotVerifiedOnKey(const Outcome& o);

}  // namespace qx::p11
