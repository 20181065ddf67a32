#pragma once
// What each kind of command adds around its argument, and so the largest argument whose command
// still travels in one frame. The transport closes the key when handed a longer command, and the
// key is then lost until it is plugged in again, so commands refuse such arguments before sending.
#include <cstddef>

#include "transport/hid_manager.h"

namespace qx::ukey {

inline constexpr size_t kMaxCommand = CHidManager::kMaxCommand;
// CLA INS P1 P2 and a one-byte length; the extended length takes three bytes.
inline constexpr size_t kShortHeader = 5;
inline constexpr size_t kExtendedHeader = 7;
inline constexpr size_t kMacBytes = 4;
inline constexpr size_t kCipherBlock = 8;

// Data bytes left after overhead bytes of header and fixed fields.
constexpr size_t RoomAfter(size_t overhead) { return overhead < kMaxCommand ? kMaxCommand - overhead : 0; }

// Encrypted command data: a length byte, the data, padding up to whole blocks.
constexpr size_t CipherLength(size_t plain) { return (plain + kCipherBlock) / kCipherBlock * kCipherBlock; }
constexpr size_t ProtectedCommandLength(size_t plain, bool extended) {
  return (extended ? kExtendedHeader : kShortHeader) + CipherLength(plain) + kMacBytes;
}
// The most plain bytes a protected command carries: whole blocks of room, less the length byte.
constexpr size_t ProtectedRoom(bool extended) {
  return RoomAfter((extended ? kExtendedHeader : kShortHeader) + kMacBytes) / kCipherBlock * kCipherBlock - 1;
}
static_assert(ProtectedCommandLength(ProtectedRoom(false), false) <= kMaxCommand &&
              ProtectedCommandLength(ProtectedRoom(false) + 1, false) > kMaxCommand);
static_assert(ProtectedCommandLength(ProtectedRoom(true), true) <= kMaxCommand &&
              ProtectedCommandLength(ProtectedRoom(true) + 1, true) > kMaxCommand);

// Fixed fields in front of the caller's data, per command.
inline constexpr size_t kKeyIdBytes = 2;
inline constexpr size_t kEccSignFields = kKeyIdBytes + 1;              // key file, 00
inline constexpr size_t kEccVerifyFields = kKeyIdBytes;                // key file
inline constexpr size_t kEccEncipherFields = kKeyIdBytes + 4;          // key file, plain length
inline constexpr size_t kEccDecipherFields = kKeyIdBytes + 4 + 4;      // key file, 00 00 01 00, C2 length
inline constexpr size_t kSymmetricFields = 2 + 1 + 2;                  // selectors, both input lengths
// Mode, size, permissions, FF, algorithm flag and identifier, 02, container record, name length.
inline constexpr size_t kKeyRecordFields = 1 + 1 + 10 + 1 + 1 + 2 + 1 + 2 + 1;

}  // namespace qx::ukey
