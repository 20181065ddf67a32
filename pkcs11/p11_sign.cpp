// Signing: PKCS#1 v1.5 signatures made by the key (the module hashes for the hashing mechanisms) and
// SM2 signatures of a prepared digest. A length query or a short buffer never reaches the key: the key
// forgets the PIN after each signature, and a query must not use it up.
#include <cstring>

#include "pkcs11/api.h"
#include "pkcs11/crypto_op.h"

namespace qx::p11::api {
namespace {

// PKCS#1 v1.5 type 1 padding takes at least 11 bytes of the modulus.
constexpr size_t kPkcs1Overhead = 11;
constexpr size_t kSm2Digest = 32;

size_t MaxRawInput(const CryptoOp& op) {
  return op.key->alg == KeyAlg::kSm2 ? kSm2Digest : op.key->outputBytes - kPkcs1Overhead;
}

// The bytes the key signs, once the output buffer is known to be large enough. Input the key cannot
// sign never reaches it and uses up no verification.
CK_RV KeyInput(CryptoOp& op, std::vector<uint8_t>& in) {
  if (op.mech->digest != nullptr) return FinishDigestInfo(*op.mech, op.hash.get(), in) ? CKR_OK : CKR_FUNCTION_FAILED;
  if (op.key->alg == KeyAlg::kSm2 && op.data.size() != kSm2Digest) return CKR_DATA_LEN_RANGE;
  if (op.data.empty()) return CKR_DATA_LEN_RANGE;
  in = op.data;
  return CKR_OK;
}

// One-shot input the key could never sign, told before anything else, a length query included.
bool InputFits(const CryptoOp& op, size_t n) {
  if (op.mech->digest != nullptr) return true;
  if (op.key->alg == KeyAlg::kSm2) return n == kSm2Digest;
  return n != 0 && n <= MaxRawInput(op);
}

CK_RV Collect(CryptoOp& op, const uint8_t* part, size_t n) {
  if (op.mech->digest != nullptr) return EVP_DigestUpdate(op.hash.get(), part, n) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
  if (n > MaxRawInput(op) - op.data.size()) return CKR_DATA_LEN_RANGE;
  op.data.insert(op.data.end(), part, part + n);
  return CKR_OK;
}

// Sizes the output, then has the key sign what the operation collected.
CK_RV Finish(ActiveOp& a, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  CryptoOp& op = a.op();
  const size_t needed = op.key->outputBytes;
  if (sig == nullptr) {
    *sigLen = needed;
    return CKR_OK;
  }
  if (*sigLen < needed) {
    *sigLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::vector<uint8_t> in;
  CK_RV rv = KeyInput(op, in);
  if (rv != CKR_OK) return a.End(rv);
  const std::string container = op.key->container;
  const uint32_t keySpec = op.key->keySpec;
  const bool sm2 = op.key->alg == KeyAlg::kSm2;
  std::vector<uint8_t> out;
  Outcome o;
  for (int attempt = 0;; ++attempt) {
    bool madeNow = false;
    if ((rv = a.Verified(madeNow)) != CKR_OK) return rv;
    o = a.Unlocked([&](KeyRequests& key) {
      if (!sm2) return key.RsaSign(container, keySpec, in.data(), in.size(), out);
      std::array<uint8_t, 64> rs{};
      Outcome r = key.EccSign(container, keySpec, in.data(), rs);
      out.assign(rs.begin(), rs.end());
      return r;
    });
    // Signed or refused, the key's verification is gone.
    a.UsedUp();
    // A verification of an earlier login that something else used up meanwhile is made again, once,
    // on the keypad; one made for this signature is not asked for twice.
    if (madeNow || attempt > 0 || !NotVerifiedOnKey(o)) break;
  }
  if (!o.ok()) return a.Failed(o, Purpose::kSign);
  if (out.size() > *sigLen) return a.End(CKR_DEVICE_ERROR);
  if (!out.empty()) std::memcpy(sig, out.data(), out.size());
  *sigLen = out.size();
  return a.End(CKR_OK);
}

}  // namespace

CK_RV SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Guard([&](Module& m) { return StartOp(m, handle, mechanism, key, CryptoOp::Kind::kSign); });
}

CK_RV Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  return Guard([&](Module& m) -> CK_RV {
    ActiveOp a(m, handle, CryptoOp::Kind::kSign);
    if (a.rv() != CKR_OK) return a.rv();
    if (sigLen == nullptr || (data == nullptr && dataLen != 0)) return a.End(CKR_ARGUMENTS_BAD);
    // A multi-part signature ends with C_SignFinal.
    if (a.op().multiPart) return CKR_OPERATION_ACTIVE;
    if (!InputFits(a.op(), dataLen)) return a.End(CKR_DATA_LEN_RANGE);
    // The input is taken only when the signature is made, so that a query may be repeated.
    if (sig != nullptr && *sigLen >= a.op().key->outputBytes) {
      CK_RV rv = Collect(a.op(), data, dataLen);
      if (rv != CKR_OK) return a.End(rv);
    }
    return Finish(a, sig, sigLen);
  });
}

CK_RV SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG partLen) {
  return Guard([&](Module& m) -> CK_RV {
    ActiveOp a(m, handle, CryptoOp::Kind::kSign);
    if (a.rv() != CKR_OK) return a.rv();
    if (part == nullptr && partLen != 0) return a.End(CKR_ARGUMENTS_BAD);
    a.op().multiPart = true;
    CK_RV rv = Collect(a.op(), part, partLen);
    return rv == CKR_OK ? rv : a.End(rv);
  });
}

CK_RV SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  return Guard([&](Module& m) -> CK_RV {
    ActiveOp a(m, handle, CryptoOp::Kind::kSign);
    if (a.rv() != CKR_OK) return a.rv();
    if (sigLen == nullptr) return a.End(CKR_ARGUMENTS_BAD);
    return Finish(a, sig, sigLen);
  });
}

}  // namespace qx::p11::api
