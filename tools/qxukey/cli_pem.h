#pragma once
// Public keys read from the key, written as PEM files that other tools (openssl) read.
#include <cstdint>
#include <string>

namespace qxcli {

// false when OpenSSL refuses the key.
bool WriteRsaPublicPem(const std::string& path, const uint8_t* modulus, size_t modulusBytes, uint32_t exponent);
bool WriteSm2PublicPem(const std::string& path, const uint8_t x[32], const uint8_t y[32]);

}  // namespace qxcli
