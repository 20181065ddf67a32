#pragma once
// Status codes: every key command and key operation returns one; 0 is success.
// The values are the smart-card error codes that client software already knows.
#include <cstdint>

namespace qx {

using Status = uint32_t;

inline constexpr Status kOk = 0;
inline constexpr Status kRefused = 1;             // a record or argument refused by a broker step
inline constexpr Status kNoSuchKeyPair = 5;       // the container has no such key pair
inline constexpr Status kScardInvalidParameter = 0x80100004;
inline constexpr Status kScardNoMemory = 0x80100006;
inline constexpr Status kScardInsufficientBuffer = 0x80100008;
inline constexpr Status kScardTimeout = 0x8010000A;
inline constexpr Status kScardNoKeyAtPosition = 0x8010000C;
inline constexpr Status kScardNotReady = 0x80100010;
inline constexpr Status kScardInvalidValue = 0x80100011;
inline constexpr Status kScardSystemCancelled = 0x80100012;
inline constexpr Status kScardCommError = 0x80100013;
inline constexpr Status kScardUnexpected = 0x8010001F;
inline constexpr Status kScardUnsupportedFeature = 0x80100022;
inline constexpr Status kScardFileNotFound = 0x80100024;
inline constexpr Status kScardNoAccess = 0x80100027;
inline constexpr Status kScardInvalidChv = 0x8010002A;
inline constexpr Status kScardNoSuchCertificate = 0x8010002C;
inline constexpr Status kScardNoKeyContainer = 0x80100030;
inline constexpr Status kScardSecurityViolation = 0x8010006A;
inline constexpr Status kScardChvBlocked = 0x8010006C;
inline constexpr Status kScardCancelledByUser = 0x8010006E;

// Key spec of a container's key pairs.
inline constexpr uint32_t kKeySpecExchange = 1;
inline constexpr uint32_t kKeySpecSignature = 2;

// Algorithm identifiers of a key pair.
inline constexpr uint16_t kAlgRsaSign = 0x2400;
inline constexpr uint16_t kAlgRsaKeyx = 0xA400;
inline constexpr uint16_t kAlgEccSign = 0x3E00;
inline constexpr uint16_t kAlgEccKeyx = 0xBE00;

}  // namespace qx
