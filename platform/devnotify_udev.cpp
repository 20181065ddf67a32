// hidraw nodes coming, changing and going, as udev tells it once its rules have run. The kernel's
// own event group would tell it earlier, before the rule that gives the logged-in user access to the
// node has run, and a manager opening the node then fails.
#include <libudev.h>

#include <cerrno>
#include <cstring>

#include "platform/devnotify_udev.h"

namespace qx::devnotify {
namespace {

constexpr const char* kEventSource = "udev";
// Room for a burst of events (a hub of devices plugged at once) while the event loop is busy.
constexpr int kReceiveBuffer = 1 << 20;

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

std::unique_ptr<UdevChannel> UdevChannel::Open(std::string& error) {
  std::unique_ptr<UdevChannel> c(new UdevChannel());
  c->udev_ = udev_new();
  if (c->udev_ == nullptr) {
    error = "udev: cannot be reached";
    return nullptr;
  }
  c->monitor_ = udev_monitor_new_from_netlink(c->udev_, kEventSource);
  if (c->monitor_ == nullptr) {
    error = std::string("udev monitor: ") + std::strerror(errno);
    return nullptr;
  }
  // Filtered in the kernel: the socket never wakes the event loop for other devices.
  if (udev_monitor_filter_add_match_subsystem_devtype(c->monitor_, "hidraw", nullptr) < 0 ||
      udev_monitor_enable_receiving(c->monitor_) < 0) {
    error = std::string("udev monitor: cannot listen: ") + std::strerror(errno);
    return nullptr;
  }
  udev_monitor_set_receive_buffer_size(c->monitor_, kReceiveBuffer);
  return c;
}

UdevChannel::~UdevChannel() {
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

int UdevChannel::fd() const { return udev_monitor_get_fd(monitor_); }

void UdevChannel::Read(std::vector<Broadcast>& out) {
  // The socket does not block: receiving ends when nothing waits.
  const bool fromUdev = std::strcmp(kEventSource, "udev") == 0;
  while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
    hid::HidrawNode node;
    Broadcast b;
    const char* action = udev_device_get_action(dev);
    // udev's source carries the devices udev has processed (their rules applied), the kernel's the
    // raw ones; where one socket hears both (a test bed), each keeps its own. A node without a
    // device file is nothing anyone can open.
    if (action && (udev_device_get_is_initialized(dev) != 0) == fromUdev &&
        Text(udev_device_get_subsystem(dev)) == "hidraw" && hid::DescribeHidrawDevice(dev, node) &&
        !node.devnode.empty() && HidrawEventBroadcast(action, node, b)) {
      // Before anyone hears of it: the handlers scan at once.
      if (b.eventCode == kDbtDeviceRemoveComplete) hid::NoteHidDeviceRemoved(node.instance);
      out.push_back(std::move(b));
    }
    udev_device_unref(dev);
  }
}

}  // namespace qx::devnotify
