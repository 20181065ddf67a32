#pragma once
// Real keys: hidraw nodes, found through udev and opened under /dev. The report length is learnt from
// the report descriptor that the node itself gives (HIDIOCGRDESC).
#include "platform/hid.h"

namespace qx::hid {

class HidrawBackend : public IBackend {
 public:
  bool Enumerate(std::vector<DeviceInfo>& out) override;
  std::unique_ptr<IDevice> Open(const std::string& path) override;
};

}  // namespace qx::hid
