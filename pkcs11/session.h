#pragma once
// A session and the operations active in it. Guarded by the module's mutex; a call that talks to the
// key marks the session busy instead of holding the mutex meanwhile.
#include <memory>
#include <vector>

#include "pkcs11/mechanisms.h"
#include "pkcs11/token.h"

namespace qx::p11 {

struct FindOp {
  bool active = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t next = 0;
};

struct CryptoOp {
  enum class Kind { kNone, kSign, kDecrypt };
  Kind kind = Kind::kNone;
  const Mechanism* mech = nullptr;
  std::shared_ptr<const Object> key;
  MdCtx hash;                  // hashing mechanisms
  std::vector<uint8_t> data;   // the input collected for the key
  bool multiPart = false;      // an Update came
  bool contextLogin = false;   // C_Login(CKU_CONTEXT_SPECIFIC) done for this operation
  std::vector<uint8_t> held;   // a decrypted result kept for a retry with a larger buffer

  // Ends the operation; what it collected is wiped.
  void Reset();
};

struct Session {
  CK_SESSION_HANDLE handle = 0;
  std::shared_ptr<Token> token;
  CK_FLAGS flags = 0;
  bool busy = false;
  FindOp find;
  CryptoOp op;

  bool rw() const { return (flags & CKF_RW_SESSION) != 0; }
};

}  // namespace qx::p11
