// Any datagram that a window receives: the parser must refuse or accept it without reading outside
// it, and what it accepts must encode back to the very same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/msgbus.h"
#include "platform/msgbus_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::msgbus::Message m;
  if (qx::msgbus::ParseDatagram(data, size, m) != qx::msgbus::WireError::kOk) return 0;
  if (m.data.size() > qx::msgbus::kMaxCopyData) __builtin_trap();
  std::vector<uint8_t> again;
  if (!qx::msgbus::EncodeDatagram(m.id, m.wParam, m.lParam, m.data.data(), m.data.size(), again)) __builtin_trap();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  return 0;
}
