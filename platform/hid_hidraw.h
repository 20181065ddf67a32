#pragma once
// Real keys: hidraw nodes, found through udev and opened under /dev. The report length is learnt from
// the report descriptor that the node itself gives (HIDIOCGRDESC).
#include "platform/hid.h"
#include "platform/hidraw_nodes.h"

namespace qx::hid {

// Opens the node of a device that a scan listed; nullptr (traced) when it cannot be opened, or when
// the node is no longer that device: hidraw numbers are given again as soon as a device goes.
std::unique_ptr<IDevice> OpenHidrawNode(const HidrawNode& listed);

class HidrawBackend : public IBackend {
 public:
  bool Enumerate(std::vector<DeviceInfo>& out) override;
  std::unique_ptr<IDevice> Open(const std::string& path) override;
};

}  // namespace qx::hid
