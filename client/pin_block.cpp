#include "client/pin_block.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "support/settings.h"

namespace qx::client {

bool EncryptPinBlock(const std::string& pin, const uint8_t key[16], rec::PinBlock& block) {
  return EncryptPinBlock(reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), key, block);
}

bool EncryptPinBlock(const uint8_t* pin, size_t n, const uint8_t key[16], rec::PinBlock& block) {
  std::memset(&block, 0, sizeof block);
  if (n == 0) return true;
  if (n > kMaxPinLength || pin == nullptr) return false;
  uint8_t plain[48] = {};
  const size_t used = 2 + n;
  const size_t total = (used + 7) / 8 * 8;
  plain[0] = static_cast<uint8_t>(n >> 8);
  plain[1] = static_cast<uint8_t>(n);
  std::memcpy(plain + 2, pin, n);
  // Random padding, so that equal PINs do not give equal blocks.
  bool ok = RAND_bytes(plain + used, static_cast<int>(total - used)) == 1 || total == used;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  ok = ok && ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr) == 1 &&
       EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
       EVP_EncryptUpdate(ctx, block.pin, &written, plain, static_cast<int>(total)) == 1 &&
       static_cast<size_t>(written) == total;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(plain, sizeof plain);
  if (!ok) {
    OPENSSL_cleanse(&block, sizeof block);
    return false;
  }
  block.length = static_cast<uint32_t>(total);
  return true;
}

bool EncryptPinBlock(const std::string& pin, rec::PinBlock& block) {
  const KeySettings* keys = ProcessKeySettings();
  if (keys == nullptr) {
    std::memset(&block, 0, sizeof block);
    return false;
  }
  std::array<uint8_t, 16> key = keys->PinTransportKey();
  bool ok = EncryptPinBlock(pin, key.data(), block);
  OPENSSL_cleanse(key.data(), key.size());
  return ok;
}

}  // namespace qx::client
