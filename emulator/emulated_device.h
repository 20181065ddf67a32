#pragma once
// Virtual keys behind the HID interface, in-process: host tests put the emulator where a real key
// would be, without sockets.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/virtual_key.h"
#include "platform/hid.h"

namespace qx::emu {

// One plugged key as the backend holds it; pulling it makes every open device fail.
struct PluggedKey {
  std::shared_ptr<VirtualKey> key;
  std::mutex mutex;
  bool plugged = true;
};

class EmulatedDevice : public qx::hid::IDevice {
 public:
  explicit EmulatedDevice(std::shared_ptr<PluggedKey> slot) : slot_(std::move(slot)) {}
  size_t FeatureReportLength() const override { return kReportLength; }
  bool SetFeature(const uint8_t* report, size_t len) override;
  bool GetFeature(uint8_t* report, size_t len) override;

 private:
  std::shared_ptr<PluggedKey> slot_;
};

class EmulatedBackend : public qx::hid::IBackend {
 public:
  // Plugs a key in under its name (replacing a key of the same name).
  void Plug(std::shared_ptr<VirtualKey> key);
  // Pulls it out: the key forgets its session and every open device fails from now on.
  bool Unplug(const std::string& name);
  bool Enumerate(std::vector<qx::hid::DeviceInfo>& out) override;
  std::unique_ptr<qx::hid::IDevice> Open(const std::string& path) override;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<PluggedKey>>> keys_;  // in plug order
};

}  // namespace qx::emu
