#include "pkcs11/objects.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

#include "pkcs11/mechanisms.h"

namespace qx::p11 {
namespace {

const uint8_t kExponent65537[] = {0x01, 0x00, 0x01};

std::vector<uint8_t> Sha1(const uint8_t* p, size_t n) {
  std::vector<uint8_t> d(SHA_DIGEST_LENGTH);
  SHA1(p, n, d.data());
  return d;
}

std::vector<uint8_t> Uncompressed(const std::array<uint8_t, 64>& point) {
  std::vector<uint8_t> v(1 + point.size());
  v[0] = 0x04;
  std::memcpy(v.data() + 1, point.data(), point.size());
  return v;
}

// CKA_EC_POINT holds the point as a DER octet string.
std::vector<uint8_t> EcPointDer(const std::array<uint8_t, 64>& point) {
  std::vector<uint8_t> v = {0x04, 0x41};
  std::vector<uint8_t> u = Uncompressed(point);
  v.insert(v.end(), u.begin(), u.end());
  return v;
}

// SubjectPublicKeyInfo of an SM2 key: id-ecPublicKey on the SM2 curve, as OpenSSL writes it.
std::vector<uint8_t> Sm2PublicKeyInfo(const std::array<uint8_t, 64>& point) {
  std::vector<uint8_t> v = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  v.insert(v.end(), std::begin(kSm2CurveDer), std::end(kSm2CurveDer));
  v.insert(v.end(), {0x03, 0x42, 0x00});
  std::vector<uint8_t> u = Uncompressed(point);
  v.insert(v.end(), u.begin(), u.end());
  return v;
}

std::vector<uint8_t> RsaPublicKeyInfo(const std::vector<uint8_t>& modulus) {
  std::vector<uint8_t> out;
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(kExponent65537, sizeof kExponent65537, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (n && e && bld && ctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    if (len > 0) out.assign(der, der + len);
    OPENSSL_free(der);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return out;
}

std::vector<uint8_t> NameDer(const X509_NAME* name) {
  std::vector<uint8_t> out;
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME(name, &der);
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

// What every object of the module has. No object is private: a private key's handle gives nothing
// away, and its use waits for the customer's PIN on the key. A private object would make NSS ask the
// browser's own PIN dialog before the key is even looked at.
void Common(Object& o, CK_OBJECT_CLASS cls, const std::string& label, const std::vector<uint8_t>& id) {
  o.cls = cls;
  o.attrs.SetUlong(CKA_CLASS, cls);
  o.attrs.SetBool(CKA_TOKEN, true);
  o.attrs.SetBool(CKA_PRIVATE, false);
  o.attrs.SetBool(CKA_MODIFIABLE, false);
  o.attrs.SetBool(CKA_COPYABLE, false);
  o.attrs.SetString(CKA_LABEL, label);
  o.attrs.SetBytes(CKA_ID, id);
}

void KeyCommon(Object& o, const PairData& p, const std::vector<uint8_t>& subject) {
  o.container = p.container;
  o.keySpec = p.keySpec;
  o.alg = p.alg;
  o.destroyable = p.aloneInContainer;
  o.attrs.SetBool(CKA_DESTROYABLE, o.destroyable);
  o.attrs.SetUlong(CKA_KEY_TYPE, p.alg == KeyAlg::kRsa ? CKK_RSA : CKK_EC);
  o.attrs.SetBytes(CKA_SUBJECT, subject);
  o.attrs.Set(CKA_START_DATE, nullptr, 0);
  o.attrs.Set(CKA_END_DATE, nullptr, 0);
  o.attrs.SetBool(CKA_DERIVE, false);
  // RSA pairs are only ever made on the key; an SM2 pair may have been imported.
  o.attrs.SetBool(CKA_LOCAL, p.alg == KeyAlg::kRsa);
  o.attrs.SetUlong(CKA_KEY_GEN_MECHANISM, p.alg == KeyAlg::kRsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CK_UNAVAILABLE_INFORMATION);
  if (p.alg == KeyAlg::kRsa) {
    o.attrs.SetBytes(CKA_MODULUS, p.modulus);
    o.attrs.Set(CKA_PUBLIC_EXPONENT, kExponent65537, sizeof kExponent65537);
    o.outputBytes = p.modulus.size();
  } else {
    o.attrs.Set(CKA_EC_PARAMS, kSm2CurveDer, sizeof kSm2CurveDer);
    o.outputBytes = 64;
  }
}

std::shared_ptr<Object> PrivateKey(const PairData& p, const std::string& label, const std::vector<uint8_t>& id,
                                   const std::vector<uint8_t>& subject) {
  auto o = std::make_shared<Object>();
  Common(*o, CKO_PRIVATE_KEY, label, id);
  KeyCommon(*o, p, subject);
  o->sign = true;
  o->decrypt = p.alg == KeyAlg::kRsa && p.keySpec == 1;
  o->attrs.SetBool(CKA_SENSITIVE, true);
  o->attrs.SetBool(CKA_ALWAYS_SENSITIVE, true);
  o->attrs.SetBool(CKA_EXTRACTABLE, false);
  o->attrs.SetBool(CKA_NEVER_EXTRACTABLE, true);
  o->attrs.SetBool(CKA_WRAP_WITH_TRUSTED, false);
  o->attrs.SetBool(CKA_SIGN, o->sign);
  o->attrs.SetBool(CKA_DECRYPT, o->decrypt);
  o->attrs.SetBool(CKA_SIGN_RECOVER, false);
  o->attrs.SetBool(CKA_UNWRAP, false);
  // The key forgets the PIN after each signature, but the caller has nothing to do for it: the module
  // has the customer type the PIN on the keypad when a signature finds no verification of this
  // process's own. A context-specific login would make NSS open the browser's PIN dialog.
  o->attrs.SetBool(CKA_ALWAYS_AUTHENTICATE, false);
  o->attrs.SetUlongs(CKA_ALLOWED_MECHANISMS, MechanismsFor(p.alg, o->decrypt));
  if (p.alg == KeyAlg::kRsa) {
    for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                CKA_COEFFICIENT})
      o->attrs.SetSensitive(t);
  } else {
    o->attrs.SetSensitive(CKA_VALUE);
  }
  return o;
}

std::shared_ptr<Object> PublicKey(const PairData& p, const std::string& label, const std::vector<uint8_t>& id,
                                  const std::vector<uint8_t>& subject) {
  auto o = std::make_shared<Object>();
  Common(*o, CKO_PUBLIC_KEY, label, id);
  KeyCommon(*o, p, subject);
  // Public-key operations belong to the caller's own software: the module offers none.
  o->attrs.SetBool(CKA_ENCRYPT, false);
  o->attrs.SetBool(CKA_VERIFY, false);
  o->attrs.SetBool(CKA_VERIFY_RECOVER, false);
  o->attrs.SetBool(CKA_WRAP, false);
  o->attrs.SetBool(CKA_TRUSTED, false);
  if (p.alg == KeyAlg::kRsa) {
    o->attrs.SetUlong(CKA_MODULUS_BITS, p.modulus.size() * 8);
    o->attrs.SetBytes(CKA_PUBLIC_KEY_INFO, RsaPublicKeyInfo(p.modulus));
  } else {
    o->attrs.SetBytes(CKA_EC_POINT, EcPointDer(p.point));
    o->attrs.SetBytes(CKA_PUBLIC_KEY_INFO, Sm2PublicKeyInfo(p.point));
  }
  return o;
}

std::shared_ptr<Object> Certificate(const PairData& p, const std::string& label, const std::vector<uint8_t>& pairId,
                                    const CertificateFields& f) {
  auto o = std::make_shared<Object>();
  // A certificate left from an earlier key of the pair keeps apart from the pair's new keys.
  Common(*o, CKO_CERTIFICATE, label, f.keyId.empty() ? pairId : f.keyId);
  o->container = p.container;
  o->keySpec = p.keySpec;
  o->attrs.SetBool(CKA_DESTROYABLE, false);
  o->attrs.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  o->attrs.SetBool(CKA_TRUSTED, false);
  o->attrs.SetUlong(CKA_CERTIFICATE_CATEGORY, 1);  // the token's user's own
  std::vector<uint8_t> digest = Sha1(p.certificate.data(), p.certificate.size());
  o->attrs.Set(CKA_CHECK_VALUE, digest.data(), 3);
  o->attrs.Set(CKA_START_DATE, nullptr, 0);
  o->attrs.Set(CKA_END_DATE, nullptr, 0);
  o->attrs.SetBytes(CKA_SUBJECT, f.subject);
  o->attrs.SetBytes(CKA_ISSUER, f.issuer);
  o->attrs.SetBytes(CKA_SERIAL_NUMBER, f.serial);
  o->attrs.SetBytes(CKA_VALUE, p.certificate);
  o->attrs.Set(CKA_URL, nullptr, 0);
  o->attrs.Set(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, nullptr, 0);
  o->attrs.Set(CKA_HASH_OF_ISSUER_PUBLIC_KEY, nullptr, 0);
  o->attrs.SetUlong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0);
  o->attrs.SetUlong(CKA_NAME_HASH_ALGORITHM, CKM_SHA_1);
  return o;
}

std::string Identity(const PairData& p, CK_OBJECT_CLASS cls) {
  return p.container + '\0' + std::to_string(p.keySpec) + '\0' + std::to_string(cls);
}

}  // namespace

std::vector<uint8_t> RsaKeyId(const std::vector<uint8_t>& modulus) { return Sha1(modulus.data(), modulus.size()); }

std::vector<uint8_t> Sm2KeyId(const std::array<uint8_t, 64>& point) {
  std::vector<uint8_t> u = Uncompressed(point);
  return Sha1(u.data(), u.size());
}

bool ReadCertificate(const std::vector<uint8_t>& der, CertificateFields& out) {
  out = CertificateFields();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  out.subject = NameDer(X509_get_subject_name(cert));
  out.issuer = NameDer(X509_get_issuer_name(cert));
  unsigned char* serial = nullptr;
  int len = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &serial);
  if (len > 0) out.serial.assign(serial, serial + len);
  OPENSSL_free(serial);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  BIGNUM* n = nullptr;
  if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
    out.rsaModulus.resize(BN_num_bytes(n));
    BN_bn2bin(n, out.rsaModulus.data());
    out.keyId = RsaKeyId(out.rsaModulus);
  } else if (key != nullptr) {
    unsigned char point[133];
    size_t pointLen = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen) == 1 &&
        pointLen == 65 && point[0] == 0x04) {
      out.ecPoint.assign(point, point + pointLen);
      out.keyId = Sha1(point, pointLen);
    }
  }
  BN_free(n);
  X509_free(cert);
  return true;
}

std::vector<std::shared_ptr<Object>> BuildObjects(const std::vector<PairData>& pairs) {
  std::vector<std::shared_ptr<Object>> out;
  for (const PairData& p : pairs) {
    // The signature pair carries the container's name; the exchange pair is told apart.
    const std::string label = p.keySpec == 1 ? p.containerUtf8 + " exchange" : p.containerUtf8;
    const std::vector<uint8_t> id = p.alg == KeyAlg::kRsa ? RsaKeyId(p.modulus) : Sm2KeyId(p.point);
    CertificateFields f;
    const bool haveCert = !p.certificate.empty();
    if (haveCert) ReadCertificate(p.certificate, f);
    // The keys take their subject from their own certificate only.
    const std::vector<uint8_t> subject = (haveCert && f.keyId == id) ? f.subject : std::vector<uint8_t>();
    for (auto o : {PrivateKey(p, label, id, subject), PublicKey(p, label, id, subject)}) {
      o->identity = Identity(p, o->cls);
      out.push_back(o);
    }
    if (haveCert) {
      auto c = Certificate(p, label, id, f);
      c->identity = Identity(p, CKO_CERTIFICATE);
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace qx::p11
