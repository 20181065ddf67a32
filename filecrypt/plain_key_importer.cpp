/*
 * Implements the DES primitives on OpenSSL. Each operation first passes its key through
 * ImportPlainKey into the session key buffer, then builds a DES key schedule or hands the key to
 * an EVP context, and wipes the session key right after that, so no key stays held between calls.
 * dwLastError is 1 after a failed step and 0 after success. Every temporary holding key or text is
 * wiped with OPENSSL_cleanse.
 */
#include "filecrypt/plain_key_importer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

// Single DES is only in OpenSSL's legacy provider; the low-level calls reach it without loading that
// provider into the whole process. They are deprecated, so the warning is silenced for this use alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace {

// Encrypts one 8-byte block; the const_cast is needed because DES_ecb_encrypt takes a non-const
// schedule.
void DesEncryptBlock(const DES_key_schedule& schedule, const uint8_t in[8], uint8_t out[8]) {
  DES_cblock src;
  DES_cblock dst;
  std::memcpy(src, in, 8);
  DES_ecb_encrypt(&src, &dst, const_cast<DES_key_schedule*>(&schedule), DES_ENCRYPT);
  std::memcpy(out, dst, 8);
  OPENSSL_cleanse(src, sizeof src);
  OPENSSL_cleanse(dst, sizeof dst);
}

void DesSchedule(const uint8_t key[8], DES_key_schedule& schedule) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  // The unchecked setter accepts any 8 bytes, whatever their parity bits.
  DES_set_key_unchecked(&k, &schedule);
  OPENSSL_cleanse(k, sizeof k);
}

}  // namespace
#pragma GCC diagnostic pop

namespace {

// A deleter so that unique_ptr frees the cipher context on every return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

CPlainKeyImporter::~CPlainKeyImporter() { DestroySessionKey(); }

int CPlainKeyImporter::Init() {
  dwLastError = 0;
  return 1;
}

void CPlainKeyImporter::Release() { DestroySessionKey(); }

void CPlainKeyImporter::DestroySessionKey() {
  OPENSSL_cleanse(sessionKey_.data(), sessionKey_.size());
  sessionAlg_ = 0;
  sessionLength_ = 0;
}

int CPlainKeyImporter::ImportPlainKey(uint32_t algId, const uint8_t* key, uint32_t keyLength) {
  // Any earlier key is wiped first, so a rejected import leaves no key held.
  DestroySessionKey();
  // Only DES (8 bytes) and two-key triple DES (16 bytes) are known; any other algId gives an
  // expected length of 0 and fails.
  uint32_t expected = algId == kCalgDes ? 8 : algId == kCalg3Des112 ? 16 : 0;
  if (expected == 0 || key == nullptr || keyLength != expected) {
    dwLastError = 1;
    return 0;
  }
  std::memcpy(sessionKey_.data(), key, keyLength);
  sessionAlg_ = algId;
  sessionLength_ = keyLength;
  return 1;
}

int CPlainKeyImporter::MacDesHex(const uint8_t* data, uint32_t length, const uint8_t key[8], char out[16]) {
  if (data == nullptr || length == 0 || !ImportPlainKey(kCalgDes, key, 8)) {
    dwLastError = 1;
    return 0;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  DES_key_schedule schedule;
  DesSchedule(sessionKey_.data(), schedule);
#pragma GCC diagnostic pop
  // The session key is wiped as soon as the schedule exists; the schedule itself is wiped after
  // the loop.
  DestroySessionKey();

  // The zero chain acts as the zero IV. For length 10, the first block is bytes 0–7 XOR zero; the
  // second is bytes 8–9 plus six zero bytes, XOR the first cipher block. The second cipher block
  // is the MAC.
  uint8_t chain[8] = {};
  for (uint32_t off = 0; off < length; off += 8) {
    uint8_t block[8] = {};
    uint32_t n = length - off < 8 ? length - off : 8;
    std::memcpy(block, data + off, n);
    for (int i = 0; i < 8; ++i) block[i] ^= chain[i];
    DesEncryptBlock(schedule, block, chain);
    OPENSSL_cleanse(block, sizeof block);
  }
  OPENSSL_cleanse(&schedule, sizeof schedule);

  static const char kDigits[] = "0123456789ABCDEF";
  // Writes the high nibble first, so 0x3A becomes "3A"; no NUL is written.
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kDigits[chain[i] >> 4];
    out[2 * i + 1] = kDigits[chain[i] & 0x0F];
  }
  dwLastError = 0;
  return 1;
}

int CPlainKeyImporter::Decrypt3DesMd5(uint8_t* out, uint32_t capacity, uint32_t* outLength, const uint8_t* cipher,
                                      uint32_t length, const uint8_t key[16], uint8_t digest[16]) {
  // Preset to 1 so that every early return leaves the failure marked.
  dwLastError = 1;
  if (out == nullptr || outLength == nullptr || cipher == nullptr || digest == nullptr || length == 0 ||
      length % 8 != 0 || !ImportPlainKey(kCalg3Des112, key, 16))
    return 0;

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // Leaves room for the update's output plus one more block from the final step.
  std::vector<uint8_t> work(length + 8);
  int n1 = 0;
  int n2 = 0;
  // EVP_des_ede_ecb uses the 16 bytes as K1 and K2 and uses K1 again as the third key. The final
  // step checks and strips the PKCS#5 padding and fails when the padding is bad.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, sessionKey_.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), work.data(), &n1, cipher, static_cast<int>(length)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), work.data() + n1, &n2) == 1;
  DestroySessionKey();
  ctx.reset();

  uint32_t plainLength = ok ? static_cast<uint32_t>(n1 + n2) : 0;
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  // Capacity is checked against the real plain length after decryption; for example, 24 cipher
  // bytes ending in padding byte 0x03 give 21.
  if (ok) ok = plainLength <= capacity;
  if (ok) ok = EVP_Digest(work.data(), plainLength, md, &mdLength, EVP_md5(), nullptr) == 1 && mdLength == 16;
  if (ok) {
    std::memcpy(out, work.data(), plainLength);
    *outLength = plainLength;
    std::memcpy(digest, md, 16);
    dwLastError = 0;
  }
  OPENSSL_cleanse(work.data(), work.size());
  OPENSSL_cleanse(md, sizeof md);
  return ok ? 1 : 0;
}
