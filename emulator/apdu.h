#pragma once
// Command bytes as the host lays them out: CLA INS P1 P2, then optionally Lc (one byte, or 00 and
// two bytes) with its data, then optionally Le. Parsing is pure and never reads past the input.
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace qx::emu {

struct Apdu {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  const uint8_t* data = nullptr;  // points into the parsed buffer
  size_t lc = 0;
  bool hasLe = false;
  size_t le = 0;                  // 0 stands for 256 when hasLe
  size_t headerAndDataLength = 0; // bytes up to the end of the data field (the MAC-covered part)
};

// false when the bytes do not form a command (too short, Lc past the end, bytes left over).
bool ParseApdu(const uint8_t* bytes, size_t n, Apdu& out);

// Status words the key answers with.
inline constexpr uint16_t kSwOk = 0x9000;
inline constexpr uint16_t kSwWrongLength = 0x6700;
inline constexpr uint16_t kSwIncompatibleFile = 0x6981;
inline constexpr uint16_t kSwSecurity = 0x6982;
inline constexpr uint16_t kSwBlocked = 0x6983;
inline constexpr uint16_t kSwCancelled = 0x6984;
inline constexpr uint16_t kSwConditions = 0x6985;
inline constexpr uint16_t kSwNotAllowed = 0x6986;
inline constexpr uint16_t kSwSecureMessaging = 0x6988;
inline constexpr uint16_t kSwBadData = 0x6A80;
inline constexpr uint16_t kSwUnsupported = 0x6A81;
inline constexpr uint16_t kSwFileNotFound = 0x6A82;
inline constexpr uint16_t kSwRecordNotFound = 0x6A83;
inline constexpr uint16_t kSwBadP1P2 = 0x6A86;
inline constexpr uint16_t kSwBadOffset = 0x6B00;
inline constexpr uint16_t kSwBadIns = 0x6D00;
inline constexpr uint16_t kSwBadCla = 0x6E00;
inline constexpr uint16_t kSwMemory = 0x6581;
inline constexpr uint16_t kSwSignatureBad = 0x6582;
inline constexpr uint16_t kSwTriesLeftBase = 0x63C0;

}  // namespace qx::emu
