#include "pkcs11/mechanisms.h"

#include "pkcs11/objects.h"

namespace qx::p11 {
namespace {

const uint8_t kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kSha384Info[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kSha512Info[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Only PKCS#1 v1.5: the key pads every signature itself (type 1), so PSS or raw RSA cannot be had.
// Key generation makes 1024 and 2048 bits.
constexpr CK_ULONG kRsaMin = 1024, kRsaMax = 2048;

}  // namespace

const std::vector<Mechanism>& Mechanisms() {
  static const std::vector<Mechanism> kAll = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, kRsaMin, kRsaMax, CKF_HW | CKF_GENERATE_KEY_PAIR, true, nullptr, nullptr, 0},
      {CKM_RSA_PKCS, kRsaMin, kRsaMax, CKF_HW | CKF_SIGN | CKF_DECRYPT, true, nullptr, nullptr, 0},
      {CKM_SHA1_RSA_PKCS, kRsaMin, kRsaMax, CKF_HW | CKF_SIGN, true, EVP_sha1, kSha1Info, sizeof kSha1Info},
      {CKM_SHA256_RSA_PKCS, kRsaMin, kRsaMax, CKF_HW | CKF_SIGN, true, EVP_sha256, kSha256Info, sizeof kSha256Info},
      {CKM_SHA384_RSA_PKCS, kRsaMin, kRsaMax, CKF_HW | CKF_SIGN, true, EVP_sha384, kSha384Info, sizeof kSha384Info},
      {CKM_SHA512_RSA_PKCS, kRsaMin, kRsaMax, CKF_HW | CKF_SIGN, true, EVP_sha512, kSha512Info, sizeof kSha512Info},
      {kMechSm2SignDigest, 256, 256, CKF_HW | CKF_SIGN, false, nullptr, nullptr, 0},
  };
  return kAll;
}

const Mechanism* FindMechanism(CK_MECHANISM_TYPE type) {
  for (const Mechanism& m : Mechanisms()) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

std::vector<CK_ULONG> MechanismsFor(KeyAlg alg, bool decrypt) {
  std::vector<CK_ULONG> out;
  for (const Mechanism& m : Mechanisms()) {
    if (m.rsa != (alg == KeyAlg::kRsa) || !(m.flags & (CKF_SIGN | CKF_DECRYPT))) continue;
    if ((m.flags & CKF_SIGN) || decrypt) out.push_back(m.type);
  }
  return out;
}

bool FinishDigestInfo(const Mechanism& m, EVP_MD_CTX* ctx, std::vector<uint8_t>& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &n) != 1) return false;
  out.assign(m.digestInfo, m.digestInfo + m.digestInfoLength);
  out.insert(out.end(), digest, digest + n);
  return true;
}

}  // namespace qx::p11
