#include "broker/pin_cipher.h"

#include <openssl/evp.h>

namespace qx::rec {

bool DecryptPinCipher(const uint8_t key[16], const uint8_t* in, size_t len, uint8_t* out) {
  if (len % 8 != 0 || len > 0x7FFFFFFF) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1 && static_cast<size_t>(n) == len;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace qx::rec
