#pragma once
// What a page is told of a key's certificate, and the public key a signature is checked with.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qx::web {

enum class KeyType { kUnknown, kRsa, kSm2 };

struct CertificateFacts {
  std::string sha1;      // lower-case hexadecimal
  std::string subject;   // RFC 2253, UTF-8
  std::string issuer;
  KeyType keyType = KeyType::kUnknown;
  int bits = 0;
  std::array<uint8_t, 64> sm2Point{};  // X then Y, for an SM2 key
};

// false when der is not one X.509 certificate with an RSA or SM2 public key.
bool ReadCertificateFacts(const std::vector<uint8_t>& der, CertificateFacts& out);

std::string Base64(const std::vector<uint8_t>& bytes);

}  // namespace qx::web
