#pragma once
// The symmetric primitives that the protected-file reader needs: a DES CBC-MAC as hexadecimal text,
// and two-key triple-DES decryption with an MD5 digest of the plain text.
//
// On the original platform these went through the system's cryptographic provider, which accepts no
// plain symmetric key: it needed a key container, an RSA pair with all exponents 1 and a SIMPLEBLOB
// import to smuggle each key in. OpenSSL takes keys as bytes, so none of that exists here: Init and
// Release only mark the lifecycle, and ImportPlainKey just holds the key bytes for the next operation.
// Files and results are the same.
#include <array>
#include <cstdint>

inline constexpr uint32_t kCalgDes = 0x6601;
inline constexpr uint32_t kCalg3Des112 = 0x6609;

class CPlainKeyImporter {
 public:
  CPlainKeyImporter() = default;
  ~CPlainKeyImporter();
  CPlainKeyImporter(const CPlainKeyImporter&) = delete;
  CPlainKeyImporter& operator=(const CPlainKeyImporter&) = delete;

  // 1 on success; nothing to set up here.
  int Init();
  // Forgets any key still held.
  void Release();

  // Holds key bytes for the algorithm (kCalgDes: 8 bytes, kCalg3Des112: 16 bytes); 1 or 0.
  int ImportPlainKey(uint32_t algId, const uint8_t* key, uint32_t keyLength);

  // DES in CBC mode with a zero IV over the data zero-padded to whole blocks; the last cipher block
  // written as 16 upper-case hexadecimal digits into out (no NUL). 1 or 0 (empty data, bad key).
  int MacDesHex(const uint8_t* data, uint32_t length, const uint8_t key[8], char out[16]);

  // Two-key triple DES, ECB, PKCS#5 padding. The plain text goes to out (at most capacity bytes) with
  // its length in outLength, its MD5 digest to digest. 1 or 0 (bad length or padding, no room).
  int Decrypt3DesMd5(uint8_t* out, uint32_t capacity, uint32_t* outLength, const uint8_t* cipher, uint32_t length,
                     const uint8_t key[16], uint8_t digest[16]);

  uint32_t dwLastError = 0;  // 1 when the last step failed; informative only

 private:
  void DestroySessionKey();

  uint32_t sessionAlg_ = 0;  // 0: no key held
  uint32_t sessionLength_ = 0;
  std::array<uint8_t, 16> sessionKey_{};
};
