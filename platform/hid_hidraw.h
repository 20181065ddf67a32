#pragma once
// Real keys: hidraw nodes found through sysfs. $QXUKEY_SYSFS_ROOT (default /sys) and
// $QXUKEY_DEV_ROOT (default /dev) move both trees, so tests run on a fake one.
#include "platform/hid.h"

namespace qx::hid {

class HidrawBackend : public IBackend {
 public:
  bool Enumerate(std::vector<DeviceInfo>& out) override;
  std::unique_ptr<IDevice> Open(const std::string& path) override;
};

}  // namespace qx::hid
