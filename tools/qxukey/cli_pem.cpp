#include "cli_pem.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdio>
#include <vector>

namespace qxcli {
namespace {

bool FromParams(const char* type, OSSL_PARAM_BLD* bld, const std::string& path) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  if (ok) {
    FILE* f = std::fopen(path.c_str(), "w");
    ok = f != nullptr && PEM_write_PUBKEY(f, pkey) == 1;
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return ok;
}

}  // namespace

bool WriteRsaPublicPem(const std::string& path, const uint8_t* modulus, size_t modulusBytes, uint32_t exponent) {
  BIGNUM* n = BN_bin2bn(modulus, static_cast<int>(modulusBytes), nullptr);
  BIGNUM* e = BN_new();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  bool ok = n && e && bld && BN_set_word(e, exponent) == 1 && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 && FromParams("RSA", bld, path);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return ok;
}

bool WriteSm2PublicPem(const std::string& path, const uint8_t x[32], const uint8_t y[32]) {
  std::vector<uint8_t> point(65);
  point[0] = 0x04;
  std::copy(x, x + 32, point.begin() + 1);
  std::copy(y, y + 32, point.begin() + 33);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            FromParams("SM2", bld, path);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

}  // namespace qxcli
