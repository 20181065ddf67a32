#include "pkcs11/crypto_op.h"

#include "pkcs11/verify.h"

namespace qx::p11 {

CK_RV StartOp(Module& m, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE keyHandle,
              CryptoOp::Kind kind) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    s = m.SessionLocked(handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (s->op.kind != CryptoOp::Kind::kNone || s->busy) return CKR_OPERATION_ACTIVE;
  }
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const Mechanism* mech = FindMechanism(mechanism->mechanism);
  const CK_FLAGS wanted = kind == CryptoOp::Kind::kSign ? CKF_SIGN : CKF_DECRYPT;
  if (mech == nullptr || !(mech->flags & wanted)) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  CK_RV rv = m.LoadObjects(s->token);
  if (rv != CKR_OK) return rv;
  std::lock_guard<std::mutex> lock(m.mu);
  std::shared_ptr<const Object> key = s->token->FindObject(keyHandle);
  if (!key || (key->cls != CKO_PRIVATE_KEY && key->cls != CKO_PUBLIC_KEY)) return CKR_KEY_HANDLE_INVALID;
  if (mech->rsa != (key->alg == KeyAlg::kRsa)) return CKR_KEY_TYPE_INCONSISTENT;
  const bool permitted = key->cls == CKO_PRIVATE_KEY && (kind == CryptoOp::Kind::kSign ? key->sign : key->decrypt);
  if (!permitted) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (s->op.kind != CryptoOp::Kind::kNone || s->busy) return CKR_OPERATION_ACTIVE;
  CryptoOp op;
  op.kind = kind;
  op.mech = mech;
  op.key = key;
  if (mech->digest != nullptr) {
    op.hash.reset(EVP_MD_CTX_new());
    if (!op.hash || EVP_DigestInit_ex(op.hash.get(), mech->digest(), nullptr) != 1) return CKR_HOST_MEMORY;
  }
  s->op = std::move(op);
  return CKR_OK;
}

ActiveOp::ActiveOp(Module& m, CK_SESSION_HANDLE handle, CryptoOp::Kind kind) : m_(m), lock_(m.mu) {
  s_ = m.SessionLocked(handle);
  if (!s_) rv_ = CKR_SESSION_HANDLE_INVALID;
  else if (s_->busy) rv_ = CKR_OPERATION_ACTIVE;
  else if (s_->op.kind != kind) rv_ = CKR_OPERATION_NOT_INITIALIZED;
  if (rv_ == CKR_OK) s_->busy = true;
}

ActiveOp::~ActiveOp() {
  if (rv_ != CKR_OK) return;
  if (!lock_.owns_lock()) lock_.lock();
  s_->busy = false;
}

CK_RV ActiveOp::End(CK_RV rv) {
  if (!lock_.owns_lock()) lock_.lock();
  s_->op.Reset();
  return rv;
}

CK_RV ActiveOp::Verified(bool& madeNow) {
  madeNow = false;
  if (s_->op.contextLogin || s_->token->verificationFresh) return CKR_OK;
  const std::shared_ptr<Token> token = s_->token;
  lock_.unlock();
  CK_RV rv = VerifyOnKey(m_, token, nullptr, 0, false);
  lock_.lock();
  // The session closed, or its key went, while the customer was at the keypad.
  if (m_.SessionLocked(s_->handle) != s_) return rv != CKR_OK ? rv : CKR_SESSION_CLOSED;
  if (rv != CKR_OK) return End(rv);
  madeNow = true;
  return CKR_OK;
}

void ActiveOp::UsedUp() {
  s_->op.contextLogin = false;
  s_->token->verificationFresh = false;
}

bool NotVerifiedOnKey(const Outcome& o) { return o.kind == Outcome::Kind::kStatus && o.status == kScardSecurityViolation; }

Outcome ActiveOp::Unlocked(const std::function<Outcome(KeyRequests&)>& request) {
  const std::string keyId = s_->token->key.keyId;
  lock_.unlock();
  KeyRequests key(m_.link(), keyId);
  Outcome o = request(key);
  lock_.lock();
  return o;
}

CK_RV ActiveOp::Failed(const Outcome& o, Purpose p) {
  s_->op.Reset();
  lock_.unlock();
  CK_RV rv = m_.Failed(s_->token, o, p);
  lock_.lock();
  return rv;
}

}  // namespace qx::p11
