#pragma once
// Emulated keys: one SOCK_SEQPACKET socket per plugged key in <runtime>/hidbus/<name>.key.
// Packets: INFO (0x01), SET_FEATURE (0x02 + report), GET_FEATURE (0x03 + report id); every answer
// starts with a status byte, 0 for success. Instance of a device path: emu&<name>.
#include "platform/hid.h"

namespace qx::hid {

inline constexpr const char* kVirtualInstancePrefix = "emu&";
inline constexpr uint8_t kBusInfo = 0x01;
inline constexpr uint8_t kBusSetFeature = 0x02;
inline constexpr uint8_t kBusGetFeature = 0x03;

class VirtualBackend : public IBackend {
 public:
  bool Enumerate(std::vector<DeviceInfo>& out) override;
  std::unique_ptr<IDevice> Open(const std::string& path) override;
};

// A connection to the key socket at socketPath (peer time-outs set); -1 when nobody serves it.
int ConnectVirtualKey(const std::string& socketPath);

// Whether a device path names a virtual key.
bool IsVirtualDevicePath(const std::string& path);

}  // namespace qx::hid
