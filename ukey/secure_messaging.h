#pragma once
// Triple-DES building blocks of the key's secure messaging and external authentication, and the
// two personalised keys. Keys are two-key triple DES: K1 = bytes 0-7, K2 = bytes 8-15,
// encryption E(K1) D(K2) E(K1).
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qx {

struct KeySettings;

// A 16-byte key for one command sequence; wiped when destroyed.
class CDesKey {
 public:
  static constexpr uint32_t kLength = 16;
  CDesKey() = default;
  explicit CDesKey(const uint8_t key[16]);
  virtual ~CDesKey();
  CDesKey(const CDesKey&) = delete;
  CDesKey& operator=(const CDesKey&) = delete;

  uint8_t key[16] = {};
  uint32_t length = kLength;
};

// Two-key triple-DES ECB over n bytes (a multiple of 8); in and out may be the same buffer.
bool TripleDesEcbEncrypt(const uint8_t key[16], const uint8_t* in, size_t n, uint8_t* out);
bool TripleDesEcbDecrypt(const uint8_t key[16], const uint8_t* in, size_t n, uint8_t* out);

// Length-prefixed encryption: block = n, data, then 0x80 and zeros up to a multiple of 8 (nothing
// when n + 1 already is one). n at most 255.
bool EncryptData(const CDesKey& key, const uint8_t* in, size_t n, uint8_t* out, size_t capacity, size_t* outLen);
// Inverse of EncryptData: the first decrypted byte is the data length. m a multiple of 8.
bool DecryptData(const CDesKey& key, const uint8_t* in, size_t m, uint8_t* out, size_t capacity, size_t* outLen);
// ISO/IEC 9797-1 MAC algorithm 1, padding method 2, two-key triple-DES CBC from iv: 4 bytes.
bool ComputeMac(const CDesKey& key, const uint8_t* data, size_t n, const uint8_t iv[8], uint8_t* out,
                size_t capacity);
// Triple-DES ECB of two blocks.
bool EncryptBlock16(const CDesKey& key, const uint8_t in[16], uint8_t* out, size_t capacity);

// The 16-byte digest the personalised keys derive from: MD5 of the key settings' digest seed.
// False when the key settings are missing.
bool ProcessDigest(uint8_t out[16]);

enum class PersonalisedKey { kSecureMessaging, kAuthentication };
// Builds a personalised key from given settings (nullptr fails): MD5(seed) XOR the key's input.
std::unique_ptr<CDesKey> DerivePersonalisedKey(const KeySettings* settings, PersonalisedKey which);
// The same from the process's key settings and digest; nullptr when the key settings are missing.
std::unique_ptr<CDesKey> BuildPersonalisedKey(PersonalisedKey which);

}  // namespace qx
