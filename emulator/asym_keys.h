#pragma once
// The key's asymmetric keys on OpenSSL. Public key files hold the key's public blobs:
//   RSA: 4-byte big-endian (modulus length + 4), 4-byte big-endian exponent, modulus;
//   SM2: 4-byte big-endian bit count (256), X, Y.
// Private key files hold: RSA, the DER form of the private key; SM2, 4-byte bit count and d.
#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

#include "base/bytes.h"

namespace qx::emu {

inline constexpr uint32_t kRsaExponent = 65537;
inline constexpr size_t kSm2Coordinate = 32;
inline constexpr size_t kSm2PublicBlob = 4 + 2 * kSm2Coordinate;
inline constexpr size_t kSm2PrivateBlob = 4 + kSm2Coordinate;

bool RsaGenerate(int bits, ByteBuffer& publicBlob, ByteBuffer& privateDer);
// Modulus of an RSA public blob (false when the blob is not one).
bool RsaBlobModulus(const ByteBuffer& publicBlob, ByteBuffer& modulus);
// PKCS#1 v1.5 type 1 over the given bytes (a DigestInfo or raw data of at most k - 11 bytes).
bool RsaSign(const ByteBuffer& privateDer, const ByteBuffer& in, ByteBuffer& out);
// PKCS#1 v1.5 type 2.
bool RsaDecrypt(const ByteBuffer& privateDer, const ByteBuffer& in, ByteBuffer& out);
bool RsaEncrypt(const ByteBuffer& publicBlob, const ByteBuffer& in, ByteBuffer& out);
// Recovers the signed bytes of a PKCS#1 v1.5 signature (false when it is not one of the key).
bool RsaRecover(const ByteBuffer& publicBlob, const ByteBuffer& signature, ByteBuffer& out);
// The private key's public blob (for the test CA and certificates).
bool RsaPublicBlobOf(const ByteBuffer& privateDer, ByteBuffer& publicBlob);

bool Sm2Generate(ByteBuffer& publicBlob, ByteBuffer& privateBlob);
// The public blob that belongs to a private blob.
bool Sm2PublicOf(const ByteBuffer& privateBlob, ByteBuffer& publicBlob);
// r || s (64 bytes) over a given 32-byte digest.
bool Sm2SignDigest(const ByteBuffer& privateBlob, const uint8_t* digest, size_t n, ByteBuffer& rs);
// 1 valid, 0 not, -1 error.
int Sm2VerifyDigest(const ByteBuffer& publicBlob, const uint8_t* digest, size_t n, const uint8_t* r, const uint8_t* s);
// C1 (X || Y, 64 bytes), C3 (32 bytes), C2.
bool Sm2Encrypt(const ByteBuffer& publicBlob, const ByteBuffer& plain, ByteBuffer& c1, ByteBuffer& c3, ByteBuffer& c2);
bool Sm2Decrypt(const ByteBuffer& privateBlob, const ByteBuffer& c1, const ByteBuffer& c3, const ByteBuffer& c2,
                ByteBuffer& plain);

// OpenSSL key objects of the blobs, for certificates; the caller frees them with EVP_PKEY_free.
EVP_PKEY* RsaPrivateKey(const ByteBuffer& privateDer);
EVP_PKEY* Sm2PrivateKey(const ByteBuffer& privateBlob);

}  // namespace qx::emu
