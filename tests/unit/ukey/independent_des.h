#pragma once
// A second, independent computation of what the key expects: triple DES built by hand from the
// single-DES primitive (E K1, D K2, E K1), the CBC MAC, the length-prefixed blocks, and the two
// personalised keys derived from the shipped key settings. Tests compare the command layer's bytes
// against these.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/md5.h>

#include <array>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace qx::testing {

using Key16 = std::array<uint8_t, 16>;

inline void Des(const uint8_t key[8], const uint8_t in[8], uint8_t out[8], bool encrypt) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  DES_cblock i, o;
  std::memcpy(i, in, 8);
  DES_ecb_encrypt(&i, &o, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  std::memcpy(out, o, 8);
}

inline void Tdes(const Key16& key, const uint8_t in[8], uint8_t out[8], bool encrypt) {
  uint8_t a[8], b[8];
  if (encrypt) {
    Des(key.data(), in, a, true);
    Des(key.data() + 8, a, b, false);
    Des(key.data(), b, out, true);
  } else {
    Des(key.data(), in, a, false);
    Des(key.data() + 8, a, b, true);
    Des(key.data(), b, out, false);
  }
}

inline ByteBuffer TdesEcb(const Key16& key, const ByteBuffer& in, bool encrypt) {
  ByteBuffer out(in.size());
  for (size_t off = 0; off + 8 <= in.size(); off += 8) Tdes(key, in.data() + off, out.data() + off, encrypt);
  return out;
}

// n, data, 0x80, zeros up to a multiple of 8 (no 0x80 when n + 1 is one already).
inline ByteBuffer LengthPrefixedBlock(const ByteBuffer& data) {
  size_t n = data.size() + 1;
  size_t m = (n + 7) / 8 * 8;
  ByteBuffer b(m, 0);
  b[0] = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(b.data() + 1, data.data(), data.size());
  if (n < m) b[n] = 0x80;
  return b;
}

inline ByteBuffer Mac(const Key16& key, const ByteBuffer& data, const uint8_t iv[8]) {
  ByteBuffer padded = data;
  padded.push_back(0x80);
  while (padded.size() % 8 != 0) padded.push_back(0);
  uint8_t chain[8];
  std::memcpy(chain, iv, 8);
  for (size_t off = 0; off < padded.size(); off += 8) {
    uint8_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = chain[i] ^ padded[off + i];
    Tdes(key, x, chain, true);
  }
  return ByteBuffer(chain, chain + 4);
}

inline const KeySettings& ShippedKeySettings() {
  static KeySettings k = [] {
    KeySettings s;
    std::string error;
    LoadKeySettings(qxtest::SourcePath() + "/config/qxukey-keys.ini", s, error);
    return s;
  }();
  return k;
}

inline Key16 DerivedKey(bool secureMessaging) {
  const KeySettings& s = ShippedKeySettings();
  uint8_t digest[16];
  MD5(reinterpret_cast<const unsigned char*>(s.digestSeed.data()), s.digestSeed.size(), digest);
  Key16 k;
  for (int i = 0; i < 16; ++i) k[i] = digest[i] ^ (secureMessaging ? s.smKeyInput[i] : s.authKeyInput[i]);
  return k;
}
inline Key16 SmKey() { return DerivedKey(true); }
inline Key16 AuthKey() { return DerivedKey(false); }

}  // namespace qx::testing
