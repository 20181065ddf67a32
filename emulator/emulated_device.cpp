/*
 * Connects virtual keys to the HID backend interface. EmulatedBackend keeps named slots in plug
 * order, and Enumerate reports each one as a device path with the key's vendor and product ids.
 * Open hands out an EmulatedDevice that shares the slot. Each feature report reaches the key under
 * the slot's own mutex, and only while the slot is still plugged.
 */
#include "emulator/emulated_device.h"

#include <algorithm>
#include <cctype>

namespace qx::emu {
namespace {

std::string Lower(std::string s) {
  // Converting through unsigned char keeps tolower defined for bytes above 0x7F. Path matching
  // therefore ignores ASCII case only.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool EmulatedDevice::SetFeature(const uint8_t* report, size_t len) {
  std::lock_guard<std::mutex> lock(slot_->mutex);
  return slot_->plugged && slot_->key->SetFeature(report, len);
}

bool EmulatedDevice::GetFeature(uint8_t* report, size_t len) {
  std::lock_guard<std::mutex> lock(slot_->mutex);
  return slot_->plugged && slot_->key->GetFeature(report, len);
}

void EmulatedBackend::Plug(std::shared_ptr<VirtualKey> key) {
  std::string name = key->Name();
  // Removing any key of the same name first keeps names unique in keys_.
  Unplug(name);
  auto slot = std::make_shared<PluggedKey>();
  slot->key = std::move(key);
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.emplace_back(name, std::move(slot));
}

bool EmulatedBackend::Unplug(const std::string& name) {
  // The slot is removed under the backend mutex but marked unplugged under its own mutex, so the
  // two locks are never held at once. Devices still sharing the slot then see plugged as false.
  std::shared_ptr<PluggedKey> slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(keys_.begin(), keys_.end(), [&](const auto& e) { return e.first == name; });
    if (it == keys_.end()) return false;
    slot = it->second;
    keys_.erase(it);
  }
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->plugged = false;
  slot->key->Unplug();
  return true;
}

bool EmulatedBackend::Enumerate(std::vector<qx::hid::DeviceInfo>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, slot] : keys_)
    out.push_back(qx::hid::DeviceInfo{VirtualDevicePath(name), qx::hid::kKeyVendor, qx::hid::kKeyProduct});
  return true;
}

std::unique_ptr<qx::hid::IDevice> EmulatedBackend::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string wanted = Lower(path);
  for (const auto& [name, slot] : keys_)
    if (Lower(VirtualDevicePath(name)) == wanted) return std::make_unique<EmulatedDevice>(slot);
  return nullptr;
}

}  // namespace qx::emu
