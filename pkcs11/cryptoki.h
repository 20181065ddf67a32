#pragma once
// The PKCS#11 types from p11-kit's header, and the few names of our own the module adds.
#include <p11-kit/pkcs11.h>

#include <cstdint>

namespace qx::p11 {

// SM2 signature of a 32-byte digest e = SM3(Z || M) that the caller prepared; the result is r || s,
// 32 bytes each. The key signs the digest as it is given.
inline constexpr CK_MECHANISM_TYPE kMechSm2SignDigest = CKM_VENDOR_DEFINED | 0x51580101UL;

// DER of the SM2 curve's object identifier 1.2.156.10197.1.301, the value of CKA_EC_PARAMS.
inline constexpr uint8_t kSm2CurveDer[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

inline constexpr char kManufacturer[] = "QXUKey";
inline constexpr char kLibraryDescription[] = "QXUKey USB security key";
inline constexpr char kTokenModel[] = "USB security key";

// PINs the key accepts.
inline constexpr CK_ULONG kMinPinLength = 4;
inline constexpr CK_ULONG kMaxPinLength = 16;

}  // namespace qx::p11
