// What a hidraw event of udev says, as a device interface broadcast. Pure, so that any text can be
// given to it.
#include "platform/devnotify.h"
#include "platform/hid_parse.h"

namespace qx::devnotify {

std::string HidInterfacePath(uint16_t vendor, uint16_t product, const std::string& instance) {
  if (!hid::IsUsableInstance(instance)) return {};
  for (unsigned char c : instance) {
    if (c < 0x20 || c == 0x7F) return {};
  }
  std::string path = hid::MakeDevicePath(vendor, product, instance);
  if (path.size() > kMaxNameLength) return {};
  return path;
}

bool HidrawEventBroadcast(const std::string& action, const hid::HidrawNode& node, Broadcast& out) {
  uint32_t code;
  if (action == "add" || action == "change") code = kDbtDeviceArrival;
  else if (action == "remove") code = kDbtDeviceRemoveComplete;
  else return false;
  std::string path = HidInterfacePath(node.vendor, node.product, node.instance);
  if (path.empty()) return false;
  out = Broadcast{};
  out.eventCode = code;
  out.deviceType = kDbtDevtypDeviceInterface;
  out.name = std::move(path);
  return true;
}

}  // namespace qx::devnotify
