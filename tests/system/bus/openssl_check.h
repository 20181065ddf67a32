#pragma once
// OpenSSL's side of the checks: the key's results are judged by an implementation that owes nothing
// to the emulator or the host.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/bytes.h"

namespace qxbus::ossl {

using qx::ByteBuffer;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

inline ByteBuffer Sha256(const ByteBuffer& data) {
  ByteBuffer d(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// The DER DigestInfo of a SHA-256 digest, as a signer hands it to the key.
inline ByteBuffer DigestInfoSha256(const ByteBuffer& digest) {
  ByteBuffer b;
  qx::FromHex("3031300D060960864801650304020105000420", b);
  b.insert(b.end(), digest.begin(), digest.end());
  return b;
}

inline Pkey FromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) EVP_PKEY_fromdata(ctx.get(), &key, selection, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

inline Pkey RsaPublicKey(const ByteBuffer& modulus) {
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  Pkey key = FromData("RSA", bld, EVP_PKEY_PUBLIC_KEY);
  BN_free(n);
  BN_free(e);
  return key;
}

// An SM2 public key from the 64 bytes X, Y.
inline Pkey Sm2PublicKey(const ByteBuffer& xy) {
  ByteBuffer point = {0x04};
  point.insert(point.end(), xy.begin(), xy.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  return FromData("SM2", bld, EVP_PKEY_PUBLIC_KEY);
}

inline Pkey NewSm2Key() {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) EVP_PKEY_keygen(ctx.get(), &key);
  return Pkey(key);
}

inline ByteBuffer Fixed32(const BIGNUM* v) {
  ByteBuffer b(32);
  if (v == nullptr || BN_bn2binpad(v, b.data(), 32) != 32) return {};
  return b;
}

inline ByteBuffer Sm2PrivateValue(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  ByteBuffer b = Fixed32(d);
  BN_clear_free(d);
  return b;
}

// The uncompressed public point without its 04: RSA keys give nothing.
inline ByteBuffer EcPoint(EVP_PKEY* key) {
  uint8_t buf[65];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &n) != 1 || n != 65)
    return {};
  return ByteBuffer(buf + 1, buf + 65);
}

inline ByteBuffer RsaModulus(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  ByteBuffer b(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, b.data());
  BN_free(n);
  return b;
}

struct Certificate {
  Pkey key;
  std::string commonName;
};
// The public key and subject common name of the DER certificate at the start of der.
inline Certificate ParseCertificate(const ByteBuffer& der) {
  Certificate c;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return c;
  c.key.reset(X509_get_pubkey(x));
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  c.commonName = cn;
  X509_free(x);
  return c;
}

// PKCS#1 v1.5 verification of a SHA-256 signature.
inline bool RsaVerifySha256(EVP_PKEY* key, const ByteBuffer& digest, const ByteBuffer& signature) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

inline ByteBuffer RsaEncrypt(EVP_PKEY* key, const ByteBuffer& plain) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) != 1)
    return {};
  ByteBuffer out(n);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, plain.data(), plain.size()) != 1) return {};
  out.resize(n);
  return out;
}

// The signature r, s of a digest taken as it is (no identity hash).
inline bool Sm2VerifyDigest(EVP_PKEY* key, const ByteBuffer& digest, const ByteBuffer& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  bool ok = len > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), digest.data(), digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// OpenSSL writes SM2 cipher texts as SEQUENCE { x, y, C3, C2 }; the key's form is C1 (x, y), C3, C2.
inline ByteBuffer Sm2Encrypt(EVP_PKEY* key, const ByteBuffer& plain) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) != 1)
    return {};
  ByteBuffer der(n);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, plain.data(), plain.size()) != 1) return {};
  const unsigned char* p = der.data();
  STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(n));
  ByteBuffer out;
  if (seq != nullptr && sk_ASN1_TYPE_num(seq) == 4) {
    for (int i = 0; i < 4; ++i) {
      ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
      if (i < 2 && t->type == V_ASN1_INTEGER) {
        BIGNUM* v = ASN1_INTEGER_to_BN(t->value.integer, nullptr);
        ByteBuffer fixed = Fixed32(v);
        BN_free(v);
        out.insert(out.end(), fixed.begin(), fixed.end());
      } else if (i >= 2 && t->type == V_ASN1_OCTET_STRING) {
        const unsigned char* d = ASN1_STRING_get0_data(t->value.octet_string);
        out.insert(out.end(), d, d + ASN1_STRING_length(t->value.octet_string));
      }
    }
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return out.size() == 96 + plain.size() ? out : ByteBuffer();
}

inline ByteBuffer Sm2Decrypt(EVP_PKEY* key, const ByteBuffer& c1c3c2) {
  if (c1c3c2.size() <= 96) return {};
  STACK_OF(ASN1_TYPE)* seq = sk_ASN1_TYPE_new_null();
  for (int i = 0; i < 4; ++i) {
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (i < 2) {
      BIGNUM* v = BN_bin2bn(c1c3c2.data() + 32 * i, 32, nullptr);
      ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(v, nullptr));
      BN_free(v);
    } else {
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      const size_t at = i == 2 ? 64 : 96;
      const size_t len = i == 2 ? 32 : c1c3c2.size() - 96;
      ASN1_OCTET_STRING_set(s, c1c3c2.data() + at, static_cast<int>(len));
      ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    }
    sk_ASN1_TYPE_push(seq, t);
  }
  unsigned char* der = nullptr;
  int len = i2d_ASN1_SEQUENCE_ANY(seq, &der);
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  ByteBuffer out;
  if (len > 0 && ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der, static_cast<size_t>(len)) == 1) {
    out.resize(n);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, der, static_cast<size_t>(len)) == 1)
      out.resize(n);
    else
      out.clear();
  }
  OPENSSL_free(der);
  return out;
}

// Two-key triple DES in ECB without padding.
inline ByteBuffer TripleDesEcb(const ByteBuffer& key16, bool encrypt, const ByteBuffer& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ByteBuffer out(in.size() + 8);
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key16.data(), nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace qxbus::ossl
