#include "emulator/asym_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "emulator/emu_crypto.h"

namespace qx::emu {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void Put32(ByteBuffer& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Pkey FromData(const char* type, OSSL_PARAM_BLD* bld, bool withPrivate) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Pkey(key);
}

Pkey RsaPublic(const ByteBuffer& blob) {
  ByteBuffer modulus;
  if (!RsaBlobModulus(blob, modulus)) return nullptr;
  Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Bn e(BN_new());
  if (!n || !e || !BN_set_word(e.get(), Get32(blob.data() + 4))) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return nullptr;
  return FromData("RSA", bld.get(), false);
}

Pkey RsaPrivate(const ByteBuffer& der) {
  if (der.empty() || der.size() > 8192) return nullptr;
  const unsigned char* p = der.data();
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key;
}

enum class Op { kSign, kDecrypt, kEncrypt, kRecover };

bool RsaOp(EVP_PKEY* key, Op op, const ByteBuffer& in, ByteBuffer& out) {
  if (!key || in.empty()) return false;
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return false;
  int ok = 0;
  switch (op) {
    case Op::kSign: ok = EVP_PKEY_sign_init(ctx.get()); break;
    case Op::kDecrypt: ok = EVP_PKEY_decrypt_init(ctx.get()); break;
    case Op::kEncrypt: ok = EVP_PKEY_encrypt_init(ctx.get()); break;
    case Op::kRecover: ok = EVP_PKEY_verify_recover_init(ctx.get()); break;
  }
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  out.assign(len, 0);
  switch (op) {
    case Op::kSign: ok = EVP_PKEY_sign(ctx.get(), out.data(), &len, in.data(), in.size()); break;
    case Op::kDecrypt: ok = EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()); break;
    case Op::kEncrypt: ok = EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()); break;
    case Op::kRecover: ok = EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, in.data(), in.size()); break;
  }
  if (ok != 1) {
    Wipe(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(len);
  return true;
}

// SM2 ---------------------------------------------------------------------------------------------

bool Sm2PointOf(const BIGNUM* d, ByteBuffer& point65) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_sm2));
  if (!group) return false;
  std::unique_ptr<EC_POINT, PointFree> pt(EC_POINT_new(group.get()));
  if (!pt || EC_POINT_mul(group.get(), pt.get(), d, nullptr, nullptr, nullptr) != 1) return false;
  point65.assign(65, 0);
  return EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, point65.data(), 65, nullptr) == 65;
}

Pkey Sm2Key(const BIGNUM* d, const ByteBuffer& point65) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point65.data(), point65.size()))
    return nullptr;
  if (d && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d)) return nullptr;
  return FromData("SM2", bld.get(), d != nullptr);
}

Pkey Sm2Private(const ByteBuffer& blob) {
  if (blob.size() != kSm2PrivateBlob || Get32(blob.data()) != 256) return nullptr;
  Bn d(BN_bin2bn(blob.data() + 4, kSm2Coordinate, nullptr));
  ByteBuffer point;
  if (!d || BN_is_zero(d.get()) || !Sm2PointOf(d.get(), point)) return nullptr;
  return Sm2Key(d.get(), point);
}

Pkey Sm2Public(const ByteBuffer& blob) {
  if (blob.size() < kSm2PublicBlob || Get32(blob.data()) != 256) return nullptr;
  ByteBuffer point{0x04};
  point.insert(point.end(), blob.begin() + 4, blob.begin() + kSm2PublicBlob);
  return Sm2Key(nullptr, point);
}

// The DER form OpenSSL uses for SM2 cipher texts: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3,
// OCTET STRING C2 }.
void DerLength(ByteBuffer& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}
void DerItem(ByteBuffer& out, uint8_t tag, const uint8_t* p, size_t n) {
  out.push_back(tag);
  DerLength(out, n);
  out.insert(out.end(), p, p + n);
}
void DerInteger(ByteBuffer& out, const uint8_t* p, size_t n) {
  while (n > 1 && p[0] == 0) ++p, --n;
  ByteBuffer v;
  if (p[0] & 0x80) v.push_back(0);
  v.insert(v.end(), p, p + n);
  DerItem(out, 0x02, v.data(), v.size());
}
// Reads one item; false when it runs past the end.
bool DerRead(const uint8_t*& p, const uint8_t* end, uint8_t tag, const uint8_t*& value, size_t& n) {
  if (end - p < 2 || p[0] != tag) return false;
  size_t len = p[1];
  const uint8_t* q = p + 2;
  if (len & 0x80) {
    size_t k = len & 0x7F;
    if (k == 0 || k > 2 || static_cast<size_t>(end - q) < k) return false;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | *q++;
  }
  if (static_cast<size_t>(end - q) < len) return false;
  value = q;
  n = len;
  p = q + len;
  return true;
}
bool FixedInteger(const uint8_t* v, size_t n, uint8_t* out32) {
  while (n > 0 && v[0] == 0) ++v, --n;
  if (n > 32) return false;
  std::memset(out32, 0, 32);
  std::memcpy(out32 + 32 - n, v, n);
  return true;
}

}  // namespace

bool RsaGenerate(int bits, ByteBuffer& publicBlob, ByteBuffer& privateDer) {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return false;
  Pkey key(raw);
  int len = i2d_PrivateKey(key.get(), nullptr);
  if (len <= 0) return false;
  privateDer.assign(static_cast<size_t>(len), 0);
  unsigned char* p = privateDer.data();
  if (i2d_PrivateKey(key.get(), &p) != len) return false;
  return RsaPublicBlobOf(privateDer, publicBlob);
}

bool RsaPublicBlobOf(const ByteBuffer& privateDer, ByteBuffer& publicBlob) {
  Pkey key = RsaPrivate(privateDer);
  if (!key) return false;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) return false;
  Bn nn(n);
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) return false;
  Bn ee(e);
  size_t modLen = static_cast<size_t>(BN_num_bytes(n));
  publicBlob.clear();
  Put32(publicBlob, static_cast<uint32_t>(modLen + 4));
  Put32(publicBlob, static_cast<uint32_t>(BN_get_word(e)));
  publicBlob.resize(8 + modLen);
  BN_bn2binpad(n, publicBlob.data() + 8, static_cast<int>(modLen));
  return true;
}

bool RsaBlobModulus(const ByteBuffer& blob, ByteBuffer& modulus) {
  if (blob.size() < 8) return false;
  uint32_t len = Get32(blob.data());
  if (len < 4 + 32 || len - 4 > blob.size() - 8 || Get32(blob.data() + 4) < 3) return false;
  modulus.assign(blob.begin() + 8, blob.begin() + 8 + (len - 4));
  return modulus[0] != 0;
}

bool RsaSign(const ByteBuffer& der, const ByteBuffer& in, ByteBuffer& out) {
  Pkey key = RsaPrivate(der);
  return RsaOp(key.get(), Op::kSign, in, out);
}
bool RsaDecrypt(const ByteBuffer& der, const ByteBuffer& in, ByteBuffer& out) {
  Pkey key = RsaPrivate(der);
  return RsaOp(key.get(), Op::kDecrypt, in, out);
}
bool RsaEncrypt(const ByteBuffer& blob, const ByteBuffer& in, ByteBuffer& out) {
  Pkey key = RsaPublic(blob);
  return RsaOp(key.get(), Op::kEncrypt, in, out);
}
bool RsaRecover(const ByteBuffer& blob, const ByteBuffer& sig, ByteBuffer& out) {
  Pkey key = RsaPublic(blob);
  return RsaOp(key.get(), Op::kRecover, sig, out);
}

bool Sm2Generate(ByteBuffer& publicBlob, ByteBuffer& privateBlob) {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return false;
  Pkey key(raw);
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return false;
  Bn dd(d);
  privateBlob.clear();
  Put32(privateBlob, 256);
  privateBlob.resize(kSm2PrivateBlob);
  if (BN_bn2binpad(d, privateBlob.data() + 4, kSm2Coordinate) != kSm2Coordinate) return false;
  return Sm2PublicOf(privateBlob, publicBlob);
}

bool Sm2PublicOf(const ByteBuffer& privateBlob, ByteBuffer& publicBlob) {
  if (privateBlob.size() != kSm2PrivateBlob) return false;
  Bn d(BN_bin2bn(privateBlob.data() + 4, kSm2Coordinate, nullptr));
  ByteBuffer point;
  if (!d || !Sm2PointOf(d.get(), point)) return false;
  publicBlob.clear();
  Put32(publicBlob, 256);
  publicBlob.insert(publicBlob.end(), point.begin() + 1, point.end());
  return true;
}

bool Sm2SignDigest(const ByteBuffer& privateBlob, const uint8_t* digest, size_t n, ByteBuffer& rs) {
  Pkey key = Sm2Private(privateBlob);
  if (!key || n != 32) return false;
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &len, digest, n) != 1)
    return false;
  ByteBuffer der(len, 0);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest, n) != 1) return false;
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return false;
  rs.assign(64, 0);
  return BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) == 32 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) == 32;
}

int Sm2VerifyDigest(const ByteBuffer& publicBlob, const uint8_t* digest, size_t n, const uint8_t* r, const uint8_t* s) {
  Pkey key = Sm2Public(publicBlob);
  if (!key) return -1;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(r, 32, nullptr);
  BIGNUM* bs = BN_bin2bn(s, 32, nullptr);
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return -1;
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return -1;
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  int ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 ? EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), digest, n) : -1;
  OPENSSL_free(der);
  return ok == 1 ? 1 : (ok == 0 ? 0 : (ctx ? 0 : -1));
}

bool Sm2Encrypt(const ByteBuffer& publicBlob, const ByteBuffer& plain, ByteBuffer& c1, ByteBuffer& c3, ByteBuffer& c2) {
  Pkey key = Sm2Public(publicBlob);
  if (!key || plain.empty()) return false;
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) != 1)
    return false;
  ByteBuffer der(len, 0);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, plain.data(), plain.size()) != 1) return false;
  const uint8_t* p = der.data();
  const uint8_t* end = p + len;
  const uint8_t *seq, *x, *y, *h, *ct;
  size_t nseq, nx, ny, nh, nct;
  if (!DerRead(p, end, 0x30, seq, nseq)) return false;
  p = seq;
  end = seq + nseq;
  if (!DerRead(p, end, 0x02, x, nx) || !DerRead(p, end, 0x02, y, ny) || !DerRead(p, end, 0x04, h, nh) ||
      !DerRead(p, end, 0x04, ct, nct) || nh != 32)
    return false;
  c1.assign(64, 0);
  if (!FixedInteger(x, nx, c1.data()) || !FixedInteger(y, ny, c1.data() + 32)) return false;
  c3.assign(h, h + nh);
  c2.assign(ct, ct + nct);
  return true;
}

bool Sm2Decrypt(const ByteBuffer& privateBlob, const ByteBuffer& c1, const ByteBuffer& c3, const ByteBuffer& c2,
                ByteBuffer& plain) {
  Pkey key = Sm2Private(privateBlob);
  if (!key || c1.size() != 64 || c3.size() != 32 || c2.empty() || c2.size() > 4096) return false;
  ByteBuffer inner;
  DerInteger(inner, c1.data(), 32);
  DerInteger(inner, c1.data() + 32, 32);
  DerItem(inner, 0x04, c3.data(), c3.size());
  DerItem(inner, 0x04, c2.data(), c2.size());
  ByteBuffer der;
  DerItem(der, 0x30, inner.data(), inner.size());
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1)
    return false;
  plain.assign(len, 0);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, der.data(), der.size()) != 1) {
    plain.clear();
    return false;
  }
  plain.resize(len);
  return true;
}

EVP_PKEY* RsaPrivateKey(const ByteBuffer& privateDer) { return RsaPrivate(privateDer).release(); }
EVP_PKEY* Sm2PrivateKey(const ByteBuffer& privateBlob) { return Sm2Private(privateBlob).release(); }

}  // namespace qx::emu
