#pragma once
// The datagram of one window message, as it travels between processes (docs/ipc.md, "Datagram
// layout"). Pure functions without any system call, so that the parser can be fuzzed on its own.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx::msgbus {

struct Message;

inline constexpr uint32_t kWireMagic = 0x4D575851;  // "QXWM" in memory order
inline constexpr uint16_t kWireVersion = 1;
inline constexpr size_t kWireHeaderSize = 32;

// Field offsets of the header; every integer is little-endian.
inline constexpr size_t kWireOffMagic = 0;
inline constexpr size_t kWireOffVersion = 4;
inline constexpr size_t kWireOffReserved = 6;
inline constexpr size_t kWireOffId = 8;
inline constexpr size_t kWireOffDataLen = 12;
inline constexpr size_t kWireOffWParam = 16;
inline constexpr size_t kWireOffLParam = 24;
static_assert(kWireOffLParam + 8 == kWireHeaderSize);

enum class WireError { kOk, kShort, kBadMagic, kBadVersion, kBadReserved, kLengthMismatch, kTooLarge, kDataNotAllowed };

// Builds the datagram of a message. Data is carried only by WM_COPYDATA and never more than
// kMaxCopyData bytes; false (out untouched) otherwise.
bool EncodeDatagram(uint32_t id, uint64_t wParam, uint64_t lParam, const void* data, size_t len,
                    std::vector<uint8_t>& out);

// Checks and unpacks one received datagram. Sender fields of out are left alone; on an error out's
// other fields are unspecified.
WireError ParseDatagram(const uint8_t* bytes, size_t size, Message& out);

}  // namespace qx::msgbus
