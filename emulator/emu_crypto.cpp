/*
 * Implements the key's symmetric primitives on OpenSSL's EVP interface. Every DES operation
 * funnels through RunCipher, which runs one unpadded EVP pass and checks that exactly n bytes came
 * out. Single DES reuses the two-key triple-DES path with both halves equal, because E K, D K, E K
 * reduces to E K. The secure-messaging block codec and the MAC pad their own input before
 * enciphering. The codec's plaintext buffers, the doubled DES key and the MD5 digest are cleared
 * with Wipe before return.
 */
#include "emulator/emu_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace qx::emu {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool RunCipher(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, bool encrypt, const uint8_t* in,
               size_t n, uint8_t* out) {
  // Padding is off, so only whole 8-byte blocks are accepted. The upper cap keeps n within the int
  // that EVP takes.
  if (n % 8 != 0 || n > 0x7FFFFFFF) return false;
  // Empty input succeeds without creating a context.
  if (n == 0) return true;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
  // Without this call, EVP would append a padding block when encrypting and demand one when
  // decrypting.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int len = 0;
  int fin = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + len, &fin) != 1) return false;
  // With padding off, Final adds nothing, so len alone must equal n. The sum check catches any
  // shortfall.
  return static_cast<size_t>(len + fin) == n;
}

}  // namespace

bool TdesEcb(const Key16& key, bool encrypt, const uint8_t* in, size_t n, uint8_t* out) {
  return RunCipher(EVP_des_ede_ecb(), key.data(), nullptr, encrypt, in, n, out);
}

bool DesEcb(const uint8_t key[8], bool encrypt, const uint8_t* in, size_t n, uint8_t* out) {
  Key16 doubled{};
  std::memcpy(doubled.data(), key, 8);
  std::memcpy(doubled.data() + 8, key, 8);
  bool ok = TdesEcb(doubled, encrypt, in, n, out);
  Wipe(doubled.data(), doubled.size());
  return ok;
}

bool EncryptData(const Key16& key, const uint8_t* data, size_t n, ByteBuffer& out) {
  if (n > 255) return false;
  // Rounds n + 1 up to a multiple of 8. For example, n = 7 gives m = 8, which leaves no room for
  // 0x80, and n = 8 gives m = 16.
  size_t m = ((n + 8) / 8) * 8;
  ByteBuffer block(m, 0);
  block[0] = static_cast<uint8_t>(n);
  if (n) std::memcpy(block.data() + 1, data, n);
  // The 0x80 marker is written only when a byte is left after the data.
  if (n + 1 < m) block[n + 1] = 0x80;
  out.assign(m, 0);
  bool ok = TdesEcb(key, true, block.data(), m, out.data());
  Wipe(block.data(), block.size());
  return ok;
}

bool DecryptData(const Key16& key, const uint8_t* cipher, size_t m, ByteBuffer& out) {
  if (m == 0 || m % 8 != 0) return false;
  ByteBuffer plain(m, 0);
  if (!TdesEcb(key, false, cipher, m, plain.data())) return false;
  size_t k = plain[0];
  // This rejects a length byte that claims more than the m − 1 bytes that follow it.
  bool ok = k + 1 <= m;
  if (ok) out.assign(plain.begin() + 1, plain.begin() + 1 + static_cast<std::ptrdiff_t>(k));
  Wipe(plain.data(), plain.size());
  return ok;
}

Mac4 ComputeMac(const Key16& key, const uint8_t* data, size_t n, const uint8_t iv[8]) {
  // At least one byte is always added, so padded[n] is in range. For example, n = 8 pads to m =
  // 16.
  size_t m = (n / 8 + 1) * 8;
  ByteBuffer padded(m, 0);
  if (n) std::memcpy(padded.data(), data, n);
  padded[n] = 0x80;
  ByteBuffer out(m, 0);
  Mac4 mac{};
  // The MAC is the first four bytes of the final CBC block. When the cipher fails, mac stays
  // zero-filled.
  if (RunCipher(EVP_des_ede_cbc(), key.data(), iv, true, padded.data(), m, out.data()))
    std::memcpy(mac.data(), out.data() + m - 8, 4);
  return mac;
}

// A request for zero bytes succeeds without calling RAND_bytes.
bool RandomBytes(uint8_t* out, size_t n) { return n == 0 || RAND_bytes(out, static_cast<int>(n)) == 1; }

PersonalKeys DerivePersonalKeys(const KeySettings& settings) {
  uint8_t digest[16] = {};
  unsigned int len = 0;
  EVP_Digest(settings.digestSeed.data(), settings.digestSeed.size(), digest, &len, EVP_md5(), nullptr);
  PersonalKeys keys;
  for (size_t i = 0; i < 16; ++i) {
    // Both keys come from the same digest and differ only through their stored inputs.
    keys.secureMessaging[i] = digest[i] ^ settings.smKeyInput[i];
    keys.authentication[i] = digest[i] ^ settings.authKeyInput[i];
  }
  Wipe(digest, sizeof digest);
  return keys;
}

void Wipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

}  // namespace qx::emu
