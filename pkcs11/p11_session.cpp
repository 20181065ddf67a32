// Session management: sessions, and logging in on the token.
#include "pkcs11/api.h"
#include "pkcs11/module.h"
#include "pkcs11/verify.h"

namespace qx::p11::api {

CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
  return Guard([&](Module& m) -> CK_RV {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    std::lock_guard<std::mutex> lock(m.mu);
    Slot* slot = m.slots.Find(slotId);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (!slot->token) return CKR_TOKEN_NOT_PRESENT;
    auto s = std::make_shared<Session>();
    s->handle = m.nextSession++;
    s->token = slot->token;
    s->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    Token& t = *s->token;
    // Another program may have changed the key's containers: a token's first session sees them anew.
    if (t.sessions == 0) t.objectsStale = true;
    ++t.sessions;
    if (s->rw()) ++t.rwSessions;
    m.sessions[s->handle] = s;
    *out = s->handle;
    return CKR_OK;
  });
}

CK_RV CloseSession(CK_SESSION_HANDLE handle) {
  return Guard([&](Module& m) -> CK_RV {
    std::lock_guard<std::mutex> lock(m.mu);
    std::shared_ptr<Session> s = m.SessionLocked(handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    m.CloseSessionLocked(s);
    return CKR_OK;
  });
}

CK_RV CloseAllSessions(CK_SLOT_ID slotId) {
  return Guard([&](Module& m) -> CK_RV {
    std::lock_guard<std::mutex> lock(m.mu);
    Slot* slot = m.slots.Find(slotId);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    for (auto it = m.sessions.begin(); it != m.sessions.end();) {
      auto next = std::next(it);
      if (it->second->token->slot == slotId) m.CloseSessionLocked(it->second);
      it = next;
    }
    return CKR_OK;
  });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  return Guard([&](Module& m) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::lock_guard<std::mutex> lock(m.mu);
    std::shared_ptr<Session> s = m.SessionLocked(handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    const bool user = s->token->loggedIn;
    info->slotID = s->token->slot;
    info->state = s->rw() ? (user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION)
                          : (user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
    info->flags = s->flags;
    info->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return Guard([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return Guard([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

namespace {

CK_RV UserLogin(Module& m, const std::shared_ptr<Session>& s, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  const std::shared_ptr<Token> token = s->token;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (token->loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
  }
  CK_RV rv = VerifyOnKey(m, token, pin, pinLen, true);
  if (rv != CKR_OK) return rv;
  std::lock_guard<std::mutex> lock(m.mu);
  if (token->sessions == 0) {
    token->verificationFresh = false;
    return CKR_SESSION_CLOSED;
  }
  token->loggedIn = true;
  return CKR_OK;
}

// A verification for the session's operation, asked for explicitly; without one the operation has the
// customer type the PIN on the keypad when it needs the key.
CK_RV ContextLogin(Module& m, const std::shared_ptr<Session>& s, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (s->op.kind == CryptoOp::Kind::kNone) return CKR_OPERATION_NOT_INITIALIZED;
    if (s->busy) return CKR_OPERATION_ACTIVE;
    s->busy = true;
  }
  CK_RV rv = VerifyOnKey(m, s->token, pin, pinLen, false);
  std::lock_guard<std::mutex> lock(m.mu);
  s->busy = false;
  // A failed login leaves the operation as it was: the caller may try again.
  if (rv == CKR_OK) s->op.contextLogin = true;
  return rv;
}

}  // namespace

CK_RV Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  return Guard([&](Module& m) -> CK_RV {
    std::shared_ptr<Session> s;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      s = m.SessionLocked(handle);
    }
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    switch (user) {
      case CKU_USER: return UserLogin(m, s, pin, pinLen);
      case CKU_CONTEXT_SPECIFIC: return ContextLogin(m, s, pin, pinLen);
      // The key has no security officer.
      case CKU_SO: return CKR_USER_TYPE_INVALID;
      default: return CKR_USER_TYPE_INVALID;
    }
  });
}

CK_RV Logout(CK_SESSION_HANDLE handle) {
  return Guard([&](Module& m) -> CK_RV {
    std::lock_guard<std::mutex> lock(m.mu);
    std::shared_ptr<Session> s = m.SessionLocked(handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    Token& t = *s->token;
    if (!t.loggedIn) return CKR_USER_NOT_LOGGED_IN;
    t.loggedIn = false;
    t.verificationFresh = false;
    // Operations stay: NSS logs out and in again between an operation's Init and its signature. What
    // they were verified for goes with the login; the key asks the keypad if nothing comes after.
    for (auto& [h, other] : m.sessions) {
      if (other->token.get() == &t) other->op.contextLogin = false;
    }
    return CKR_OK;
  });
}

}  // namespace qx::p11::api
