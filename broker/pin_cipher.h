#pragma once
// Two-key triple DES in ECB mode over whole 8-byte blocks, as PIN blocks are encrypted.
#include <cstddef>
#include <cstdint>

namespace qx::rec {

// Decrypts len bytes (a multiple of 8) of in into out; false on a bad length.
bool DecryptPinCipher(const uint8_t key[16], const uint8_t* in, size_t len, uint8_t* out);

}  // namespace qx::rec
