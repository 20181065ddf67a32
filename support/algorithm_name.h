#pragma once
// What a key pair's algorithm identifier stands for, and the name people read for it; outputs show
// the name beside the number.
#include <cstdint>
#include <string>

namespace qx {

enum class AlgorithmFamily { kNone, kRsa, kSm2, kUnknown };

// kNone for 0 (no key pair).
AlgorithmFamily FamilyOf(uint16_t id);

// "RSA-2048 signature", "RSA exchange" (size unknown: keyBits 0), "SM2 signature", "none" for 0,
// "unknown" for an identifier no key pair carries.
std::string AlgorithmName(uint16_t id, uint32_t keyBits = 0);

}  // namespace qx
