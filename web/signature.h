#pragma once
// What the key is given to sign for a document, and the check of what it gave back. The key pads RSA
// signatures itself (PKCS#1 v1.5) and signs an SM2 digest as it is, so the host prepares the
// DigestInfo of SHA-256, or e = SM3(Z || M) with the default user id of GM/T 0009.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "web/certificate.h"
#include "web/request.h"

namespace qx::web {

// The user id that SM2 signatures are made for ("1234567812345678"); verifiers must use the same
// (openssl: -sigopt distid:1234567812345678).
inline constexpr char kSm2UserId[] = "1234567812345678";

// The DigestInfo of SHA-256 over document.
std::vector<uint8_t> RsaSha256Input(const std::string& document);
// e = SM3(Z || document) for the public key point (X then Y). false when the point is not one of
// the SM2 curve.
bool Sm2Input(const std::array<uint8_t, 64>& point, const std::string& document, std::array<uint8_t, 32>& e);
// r and s (32 bytes each) as the DER SEQUENCE that verifiers take.
std::vector<uint8_t> Sm2SignatureDer(const std::array<uint8_t, 64>& rs);

// Whether signature is the certificate's key's signature of document with the algorithm.
bool VerifyDocumentSignature(const std::vector<uint8_t>& certDer, SignAlgorithm algorithm, const std::string& document,
                             const std::vector<uint8_t>& signature);

}  // namespace qx::web
