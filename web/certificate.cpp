#include "web/certificate.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>

#include "base/bytes.h"

namespace qx::web {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  // RFC 2253 with the characters beyond ASCII kept as UTF-8 rather than escaped.
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

}  // namespace

bool ReadCertificateFacts(const std::vector<uint8_t>& der, CertificateFacts& out) {
  out = CertificateFacts{};
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return false;
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha1(), sha1, &n) != 1) return false;
  out.sha1 = ToHex(sha1, n);
  for (char& c : out.sha1) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  out.subject = NameText(X509_get_subject_name(cert.get()));
  out.issuer = NameText(X509_get_issuer_name(cert.get()));
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) return false;
  out.bits = EVP_PKEY_get_bits(key);
  if (EVP_PKEY_is_a(key, "RSA")) {
    out.keyType = KeyType::kRsa;
    return true;
  }
  char curve[64] = {0};
  size_t curveLen = 0;
  const bool sm2 = EVP_PKEY_is_a(key, "SM2") ||
                   (EVP_PKEY_is_a(key, "EC") &&
                    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curveLen) == 1 &&
                    std::string(curve) == "SM2");
  unsigned char point[65];
  size_t pointLen = 0;
  if (sm2 && EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen) == 1 &&
      pointLen == sizeof point && point[0] == 0x04) {
    out.keyType = KeyType::kSm2;
    std::copy(point + 1, point + sizeof point, out.sm2Point.begin());
    return true;
  }
  return false;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace qx::web
