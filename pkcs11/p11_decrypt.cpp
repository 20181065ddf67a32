// Decryption with an exchange key: the key removes the PKCS#1 v1.5 padding itself.
#include <cstring>

#include "pkcs11/api.h"
#include "pkcs11/crypto_op.h"

namespace qx::p11::api {
namespace {

// Sizes the output and has the key decrypt what the operation collected. The exact length is known
// only afterwards; decrypting does not use up the PIN, so a result too long for the caller's buffer is
// kept for the call that follows with a larger one.
CK_RV Finish(ActiveOp& a, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  CryptoOp& op = a.op();
  if (!op.held.empty()) {
    if (out == nullptr) {
      *outLen = op.held.size();
      return CKR_OK;
    }
    if (*outLen < op.held.size()) {
      *outLen = op.held.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, op.held.data(), op.held.size());
    *outLen = op.held.size();
    return a.End(CKR_OK);
  }
  const size_t k = op.key->outputBytes;
  if (op.data.size() != k) return a.End(CKR_ENCRYPTED_DATA_LEN_RANGE);
  if (out == nullptr) {
    *outLen = k;
    return CKR_OK;
  }
  const std::string container = op.key->container;
  const uint32_t keySpec = op.key->keySpec;
  const std::vector<uint8_t> in = op.data;
  std::vector<uint8_t> plain;
  Outcome o;
  // Decrypting does not use up the verification; one lost meanwhile is made again once, on the keypad.
  for (int attempt = 0;; ++attempt) {
    bool madeNow = false;
    CK_RV rv = a.Verified(madeNow);
    if (rv != CKR_OK) return rv;
    o = a.Unlocked([&](KeyRequests& key) { return key.RsaDecrypt(container, keySpec, in.data(), in.size(), plain); });
    if (madeNow || attempt > 0 || !NotVerifiedOnKey(o)) break;
    a.UsedUp();
  }
  if (!o.ok()) return a.Failed(o, Purpose::kDecrypt);
  if (plain.size() > *outLen) {
    *outLen = plain.size();
    a.op().held = std::move(plain);
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!plain.empty()) std::memcpy(out, plain.data(), plain.size());
  *outLen = plain.size();
  std::fill(plain.begin(), plain.end(), 0);
  return a.End(CKR_OK);
}

CK_RV Collect(CryptoOp& op, const uint8_t* part, size_t n) {
  if (n > op.key->outputBytes - op.data.size()) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  op.data.insert(op.data.end(), part, part + n);
  return CKR_OK;
}

}  // namespace

CK_RV DecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Guard([&](Module& m) { return StartOp(m, handle, mechanism, key, CryptoOp::Kind::kDecrypt); });
}

CK_RV Decrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Guard([&](Module& m) -> CK_RV {
    ActiveOp a(m, handle, CryptoOp::Kind::kDecrypt);
    if (a.rv() != CKR_OK) return a.rv();
    if (outLen == nullptr || (data == nullptr && dataLen != 0)) return a.End(CKR_ARGUMENTS_BAD);
    CryptoOp& op = a.op();
    if (op.multiPart) return CKR_OPERATION_ACTIVE;
    // A repeated call brings the same cipher text again; it is taken only once.
    if (op.held.empty()) {
      if (dataLen != op.key->outputBytes) return a.End(CKR_ENCRYPTED_DATA_LEN_RANGE);
      op.data.assign(data, data + dataLen);
    }
    return Finish(a, out, outLen);
  });
}

CK_RV DecryptUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG partLen, CK_BYTE_PTR, CK_ULONG_PTR outLen) {
  return Guard([&](Module& m) -> CK_RV {
    ActiveOp a(m, handle, CryptoOp::Kind::kDecrypt);
    if (a.rv() != CKR_OK) return a.rv();
    if (outLen == nullptr || (part == nullptr && partLen != 0)) return a.End(CKR_ARGUMENTS_BAD);
    a.op().multiPart = true;
    CK_RV rv = Collect(a.op(), part, partLen);
    if (rv != CKR_OK) return a.End(rv);
    // One RSA block gives its plain text only at the end.
    *outLen = 0;
    return CKR_OK;
  });
}

CK_RV DecryptFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Guard([&](Module& m) -> CK_RV {
    ActiveOp a(m, handle, CryptoOp::Kind::kDecrypt);
    if (a.rv() != CKR_OK) return a.rv();
    if (outLen == nullptr) return a.End(CKR_ARGUMENTS_BAD);
    return Finish(a, out, outLen);
  });
}

}  // namespace qx::p11::api
