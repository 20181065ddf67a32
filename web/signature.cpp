#include "web/signature.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace qx::web {
namespace {

constexpr uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

bool Sm3(const std::vector<uint8_t>& in, uint8_t out[32]) {
  unsigned int n = 0;
  return EVP_Digest(in.data(), in.size(), out, &n, EVP_sm3(), nullptr) == 1 && n == 32;
}

}  // namespace

std::vector<uint8_t> RsaSha256Input(const std::string& document) {
  std::vector<uint8_t> out(std::begin(kSha256Info), std::end(kSha256Info));
  uint8_t digest[32];
  unsigned int n = 0;
  if (EVP_Digest(document.data(), document.size(), digest, &n, EVP_sha256(), nullptr) != 1 || n != sizeof digest)
    return {};
  out.insert(out.end(), digest, digest + n);
  return out;
}

bool Sm2Input(const std::array<uint8_t, 64>& point, const std::string& document, std::array<uint8_t, 32>& e) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_sm2));
  Bn a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  if (!group || !a || !b || !gx || !gy || EC_GROUP_get_curve(group.get(), nullptr, a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(), nullptr) != 1)
    return false;
  // The point must be on the curve: Z of a point that is not would verify against nothing.
  Bn x(BN_bin2bn(point.data(), 32, nullptr)), y(BN_bin2bn(point.data() + 32, 32, nullptr));
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pub(EC_POINT_new(group.get()), EC_POINT_free);
  if (!x || !y || !pub || EC_POINT_set_affine_coordinates(group.get(), pub.get(), x.get(), y.get(), nullptr) != 1)
    return false;

  // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), ENTL the id's length in bits.
  constexpr size_t kIdBytes = sizeof kSm2UserId - 1;
  std::vector<uint8_t> z(2 + kIdBytes + 6 * 32);
  z[0] = static_cast<uint8_t>((kIdBytes * 8) >> 8);
  z[1] = static_cast<uint8_t>((kIdBytes * 8) & 0xFF);
  std::memcpy(z.data() + 2, kSm2UserId, kIdBytes);
  size_t at = 2 + kIdBytes;
  for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
    if (BN_bn2binpad(v, z.data() + at, 32) != 32) return false;
    at += 32;
  }
  std::memcpy(z.data() + at, point.data(), point.size());
  uint8_t zDigest[32];
  if (!Sm3(z, zDigest)) return false;
  std::vector<uint8_t> m(sizeof zDigest + document.size());
  std::memcpy(m.data(), zDigest, sizeof zDigest);
  if (!document.empty()) std::memcpy(m.data() + sizeof zDigest, document.data(), document.size());
  return Sm3(m, e.data());
}

std::vector<uint8_t> Sm2SignatureDer(const std::array<uint8_t, 64>& rs) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return {};
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

bool VerifyDocumentSignature(const std::vector<uint8_t>& certDer, SignAlgorithm algorithm, const std::string& document,
                             const std::vector<uint8_t>& signature) {
  const unsigned char* p = certDer.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (key == nullptr || !ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = algorithm == SignAlgorithm::kSm2Sm3 ? EVP_sm3() : EVP_sha256();
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  if (algorithm == SignAlgorithm::kSm2Sm3 &&
      EVP_PKEY_CTX_set1_id(pctx, kSm2UserId, sizeof kSm2UserId - 1) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(document.data()), document.size()) == 1;
}

}  // namespace qx::web
