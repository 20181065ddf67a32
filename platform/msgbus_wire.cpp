#include "platform/msgbus_wire.h"

#include <cstring>

#include "platform/msgbus.h"

namespace qx::msgbus {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool EncodeDatagram(uint32_t id, uint64_t wParam, uint64_t lParam, const void* data, size_t len,
                    std::vector<uint8_t>& out) {
  if (len > kMaxCopyData) return false;
  if (len > 0 && (id != kWmCopyData || data == nullptr)) return false;
  std::vector<uint8_t> d(kWireHeaderSize + len);
  Put32(&d[kWireOffMagic], kWireMagic);
  Put16(&d[kWireOffVersion], kWireVersion);
  Put16(&d[kWireOffReserved], 0);
  Put32(&d[kWireOffId], id);
  Put32(&d[kWireOffDataLen], static_cast<uint32_t>(len));
  Put64(&d[kWireOffWParam], wParam);
  Put64(&d[kWireOffLParam], lParam);
  if (len > 0) std::memcpy(&d[kWireHeaderSize], data, len);
  out.swap(d);
  return true;
}

WireError ParseDatagram(const uint8_t* bytes, size_t size, Message& out) {
  if (bytes == nullptr || size < kWireHeaderSize) return WireError::kShort;
  if (Get32(bytes + kWireOffMagic) != kWireMagic) return WireError::kBadMagic;
  if (Get16(bytes + kWireOffVersion) != kWireVersion) return WireError::kBadVersion;
  if (Get16(bytes + kWireOffReserved) != 0) return WireError::kBadReserved;
  uint32_t id = Get32(bytes + kWireOffId);
  uint32_t len = Get32(bytes + kWireOffDataLen);
  if (len > kMaxCopyData) return WireError::kTooLarge;
  if (len != size - kWireHeaderSize) return WireError::kLengthMismatch;
  if (len > 0 && id != kWmCopyData) return WireError::kDataNotAllowed;
  out.id = id;
  out.wParam = Get64(bytes + kWireOffWParam);
  out.lParam = Get64(bytes + kWireOffLParam);
  out.data.assign(bytes + kWireHeaderSize, bytes + size);
  return WireError::kOk;
}

}  // namespace qx::msgbus
