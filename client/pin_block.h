#pragma once
// PIN blocks as clients send them: 2-byte big-endian PIN length, the PIN, padding to whole 8-byte
// blocks, encrypted with two-key triple DES (ECB) under the PIN transport key shared with the manager.
#include <cstdint>
#include <string>

#include "records/record_layout.h"

namespace qx::client {

// The longest PIN that fits a block (48 cipher bytes less the length prefix).
inline constexpr size_t kMaxPinLength = 46;

// Fills block with the encrypted PIN; an empty PIN gives the block of length 0 that lets the customer
// type the PIN on the key's keypad. false (block zeroed) when the PIN is too long or encryption fails.
bool EncryptPinBlock(const std::string& pin, const uint8_t key[16], rec::PinBlock& block);
// The same for a PIN of n bytes that is not held in a string (so that no copy of it is left behind).
bool EncryptPinBlock(const uint8_t* pin, size_t n, const uint8_t key[16], rec::PinBlock& block);
// The same with the PIN transport key of the key settings file.
bool EncryptPinBlock(const std::string& pin, rec::PinBlock& block);

}  // namespace qx::client
