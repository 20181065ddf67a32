#include "platform/hidraw_nodes.h"

#include <libudev.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/hid_parse.h"

namespace qx::hid {
namespace {

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// The latest removals are enough: an older one has long left sysfs.
constexpr size_t kRemovedKept = 256;

std::mutex g_removedLock;
std::deque<std::string> g_removed;

bool Removed(const std::string& instance) {
  std::lock_guard<std::mutex> g(g_removedLock);
  return std::find(g_removed.begin(), g_removed.end(), instance) != g_removed.end();
}

unsigned long NodeNumber(const std::string& sysname) {
  size_t digits = sysname.find_first_of("0123456789");
  return digits == std::string::npos ? 0 : std::strtoul(sysname.c_str() + digits, nullptr, 10);
}

}  // namespace

bool DescribeHidrawDevice(udev_device* dev, HidrawNode& out) {
  if (dev == nullptr) return false;
  HidrawNode node;
  node.devnode = Text(udev_device_get_devnode(dev));
  node.sysname = Text(udev_device_get_sysname(dev));
  node.number = udev_device_get_devnum(dev);
  HidIds ids;
  bool known = false;
  // The parent is looked up in sysfs, which no longer holds a device that has gone.
  if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr)) {
    node.instance = Text(udev_device_get_sysname(hid));
    known = ParseHidId(Text(udev_device_get_property_value(hid, "HID_ID")), ids);
  }
  if (node.instance.empty() && !HidDeviceNameOfDevpath(Text(udev_device_get_devpath(dev)), node.instance)) return false;
  if (!known && !ParseHidDeviceName(node.instance, ids)) return false;
  if (!IsUsableInstance(node.instance)) return false;
  node.vendor = ids.vendor;
  node.product = ids.product;
  out = std::move(node);
  return true;
}

bool DescribeHidrawNumber(dev_t number, HidrawNode& out) {
  UdevPtr<udev> u(udev_new());
  if (!u) return false;
  UdevPtr<udev_device> dev(udev_device_new_from_devnum(u.get(), 'c', number));
  const char* subsystem = dev ? udev_device_get_subsystem(dev.get()) : nullptr;
  return subsystem != nullptr && std::string(subsystem) == "hidraw" && DescribeHidrawDevice(dev.get(), out);
}

bool ListHidrawNodes(std::vector<HidrawNode>& out, std::string* error) {
  UdevPtr<udev> u(udev_new());
  if (!u) {
    if (error) *error = "udev: cannot be reached";
    return false;
  }
  UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
  if (!en || udev_enumerate_add_match_subsystem(en.get(), "hidraw") < 0 || udev_enumerate_scan_devices(en.get()) < 0) {
    if (error) *error = "udev: the hidraw devices cannot be listed";
    return false;
  }
  std::vector<HidrawNode> found;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
    UdevPtr<udev_device> dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    HidrawNode node;
    // A device gone since the scan, or without a node, is not there for us.
    if (!DescribeHidrawDevice(dev.get(), node) || node.devnode.empty() || Removed(node.instance)) continue;
    found.push_back(std::move(node));
  }
  std::stable_sort(found.begin(), found.end(), [](const HidrawNode& a, const HidrawNode& b) {
    unsigned long na = NodeNumber(a.sysname), nb = NodeNumber(b.sysname);
    return na != nb ? na < nb : a.sysname < b.sysname;
  });
  out = std::move(found);
  return true;
}

void NoteHidDeviceRemoved(const std::string& instance) {
  std::lock_guard<std::mutex> g(g_removedLock);
  if (std::find(g_removed.begin(), g_removed.end(), instance) != g_removed.end()) return;
  g_removed.push_back(instance);
  if (g_removed.size() > kRemovedKept) g_removed.pop_front();
}

}  // namespace qx::hid
