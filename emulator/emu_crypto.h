#pragma once
// The key's symmetric building blocks: two-key triple DES, the length-prefixed block format of its
// secure messaging, the retail MAC, and the personalised keys.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "support/settings.h"

namespace qx::emu {

using Key16 = std::array<uint8_t, 16>;
using Mac4 = std::array<uint8_t, 4>;

// Two-key triple DES (E K1, D K2, E K1) in ECB mode; n must be a multiple of 8.
bool TdesEcb(const Key16& key, bool encrypt, const uint8_t* in, size_t n, uint8_t* out);
// Single DES in ECB mode (the key doubled into the two-key form); n a multiple of 8.
bool DesEcb(const uint8_t key[8], bool encrypt, const uint8_t* in, size_t n, uint8_t* out);

// Length byte, data, 0x80 and zeros to a multiple of 8, encrypted; n at most 255.
bool EncryptData(const Key16& key, const uint8_t* data, size_t n, ByteBuffer& out);
// The reverse: the first plaintext byte is the length of the data that follows it; false when the
// cipher text is not whole blocks or the length byte points past it.
bool DecryptData(const Key16& key, const uint8_t* cipher, size_t m, ByteBuffer& out);
// Triple-DES CBC MAC over the data padded with 0x80 and zeros, chained from iv; first 4 bytes of the
// last block.
Mac4 ComputeMac(const Key16& key, const uint8_t* data, size_t n, const uint8_t iv[8]);

bool RandomBytes(uint8_t* out, size_t n);

// The two personalised keys: MD5 of the four-character seed XOR the stored input.
struct PersonalKeys {
  Key16 secureMessaging{};
  Key16 authentication{};
};
PersonalKeys DerivePersonalKeys(const KeySettings& settings);

// Wipes a secret buffer so that the optimiser keeps the stores.
void Wipe(void* p, size_t n);

}  // namespace qx::emu
