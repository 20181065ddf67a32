#pragma once
// Certificates made on the spot for the store tests, all signed by one elliptic-curve key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qx::test {

struct CertSpec {
  std::vector<std::pair<int, std::string>> subject;  // NID and UTF-8 value, in order
  long serial = 1;
  std::string altEmail;  // an rfc822Name of the alternative names when set
};

inline EVP_PKEY* TestKey() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

inline std::vector<uint8_t> MakeCert(const CertSpec& spec) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [nid, value] : spec.subject) {
    // The type given directly: no length limit of the attribute is checked.
    int type = nid == NID_countryName ? V_ASN1_PRINTABLESTRING
               : nid == NID_pkcs9_emailAddress ? V_ASN1_IA5STRING
                                               : V_ASN1_UTF8STRING;
    EXPECT_EQ(X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0),
              1);
  }
  X509_set_issuer_name(x, name);
  if (!spec.altEmail.empty()) {
    std::string v = "email:" + spec.altEmail;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, v.c_str());
    EXPECT_NE(ext, nullptr);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_set_pubkey(x, TestKey());
  EXPECT_GT(X509_sign(x, TestKey(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

inline std::vector<uint8_t> CertWithCn(const std::string& cn, long serial = 1) {
  return MakeCert({{{NID_countryName, "CN"}, {NID_organizationName, "Test Bank"}, {NID_commonName, cn}}, serial, ""});
}

}  // namespace qx::test
