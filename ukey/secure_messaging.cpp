#include "ukey/secure_messaging.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/settings.h"

namespace qx {
namespace {

constexpr size_t kBlock = 8;

// Two-key triple DES without padding: ECB, or CBC from iv when one is given.
bool TripleDes(const uint8_t key[16], const uint8_t* iv, bool encrypt, const uint8_t* in, size_t n, uint8_t* out) {
  if (n % kBlock != 0 || key == nullptr || (n > 0 && (in == nullptr || out == nullptr))) return false;
  if (n == 0) return true;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_CipherInit_ex(ctx, iv != nullptr ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key, iv,
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  int produced = 0;
  if (ok) {
    // EVP refuses overlapping buffers that are not identical; go through a copy in that case.
    std::vector<uint8_t> copy;
    const uint8_t* src = in;
    if (in != out && in < out + n && out < in + n) {
      copy.assign(in, in + n);
      src = copy.data();
    }
    ok = EVP_CipherUpdate(ctx, out, &produced, src, static_cast<int>(n)) == 1 && produced == static_cast<int>(n);
    OPENSSL_cleanse(copy.data(), copy.size());
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool TripleDesEcb(const uint8_t key[16], bool encrypt, const uint8_t* in, size_t n, uint8_t* out) {
  return TripleDes(key, nullptr, encrypt, in, n, out);
}

bool Usable(const CDesKey& key) { return key.length == CDesKey::kLength; }

bool SeedDigest(const std::string& seed, uint8_t out[16]) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = EVP_Digest(seed.data(), seed.size(), digest, &len, EVP_md5(), nullptr) == 1 && len == 16;
  if (ok) std::memcpy(out, digest, 16);
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

std::unique_ptr<CDesKey> XorKey(const uint8_t digest[16], const KeySettings& settings, PersonalisedKey which) {
  const auto& input = which == PersonalisedKey::kSecureMessaging ? settings.smKeyInput : settings.authKeyInput;
  auto key = std::make_unique<CDesKey>();
  for (size_t i = 0; i < 16; ++i) key->key[i] = digest[i] ^ input[i];
  return key;
}

}  // namespace

CDesKey::CDesKey(const uint8_t k[16]) { std::memcpy(key, k, sizeof key); }

CDesKey::~CDesKey() { OPENSSL_cleanse(key, sizeof key); }

bool TripleDesEcbEncrypt(const uint8_t key[16], const uint8_t* in, size_t n, uint8_t* out) {
  return TripleDesEcb(key, true, in, n, out);
}

bool TripleDesEcbDecrypt(const uint8_t key[16], const uint8_t* in, size_t n, uint8_t* out) {
  return TripleDesEcb(key, false, in, n, out);
}

bool EncryptData(const CDesKey& key, const uint8_t* in, size_t n, uint8_t* out, size_t capacity, size_t* outLen) {
  if (!Usable(key) || n > 255 || (n > 0 && in == nullptr) || out == nullptr) return false;
  size_t m = (n + 8) / 8 * 8;
  if (capacity < m) return false;
  std::vector<uint8_t> block(m, 0);
  block[0] = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(block.data() + 1, in, n);
  if (n + 1 < m) block[n + 1] = 0x80;
  bool ok = TripleDesEcb(key.key, true, block.data(), m, out);
  OPENSSL_cleanse(block.data(), block.size());
  if (ok && outLen) *outLen = m;
  return ok;
}

bool DecryptData(const CDesKey& key, const uint8_t* in, size_t m, uint8_t* out, size_t capacity, size_t* outLen) {
  if (!Usable(key) || m == 0 || m % kBlock != 0 || in == nullptr) return false;
  std::vector<uint8_t> plain(m);
  bool ok = TripleDesEcb(key.key, false, in, m, plain.data());
  size_t k = plain[0];
  // The declared length must lie inside what was decrypted and fit the caller's buffer.
  ok = ok && k <= m - 1 && k <= capacity && (k == 0 || out != nullptr);
  if (ok) {
    if (k > 0) std::memcpy(out, plain.data() + 1, k);
    if (outLen) *outLen = k;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

bool ComputeMac(const CDesKey& key, const uint8_t* data, size_t n, const uint8_t iv[8], uint8_t* out,
                size_t capacity) {
  if (!Usable(key) || iv == nullptr || out == nullptr || capacity < 4 || (n > 0 && data == nullptr)) return false;
  std::vector<uint8_t> padded(data, data + n);
  padded.push_back(0x80);
  while (padded.size() % kBlock != 0) padded.push_back(0);
  // The MAC is the start of the last block of the CBC chain.
  std::vector<uint8_t> chain(padded.size());
  bool ok = TripleDes(key.key, iv, true, padded.data(), padded.size(), chain.data());
  if (ok) std::memcpy(out, chain.data() + chain.size() - kBlock, 4);
  OPENSSL_cleanse(chain.data(), chain.size());
  OPENSSL_cleanse(padded.data(), padded.size());
  return ok;
}

bool EncryptBlock16(const CDesKey& key, const uint8_t in[16], uint8_t* out, size_t capacity) {
  if (!Usable(key) || in == nullptr || out == nullptr || capacity < 16) return false;
  return TripleDesEcb(key.key, true, in, 16, out);
}

// The settings are loaded once; the MD5 of four bytes is cheaper than keeping a copy of it alive.
bool ProcessDigest(uint8_t out[16]) {
  const KeySettings* settings = ProcessKeySettings();
  return settings != nullptr && SeedDigest(settings->digestSeed, out);
}

std::unique_ptr<CDesKey> DerivePersonalisedKey(const KeySettings* settings, PersonalisedKey which) {
  uint8_t digest[16];
  if (settings == nullptr || !SeedDigest(settings->digestSeed, digest)) return nullptr;
  auto key = XorKey(digest, *settings, which);
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

std::unique_ptr<CDesKey> BuildPersonalisedKey(PersonalisedKey which) {
  return DerivePersonalisedKey(ProcessKeySettings(), which);
}

}  // namespace qx
