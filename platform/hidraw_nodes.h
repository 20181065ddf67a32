#pragma once
// The hidraw nodes of the machine as udev describes them: the node, and the vendor, product and
// sysfs name of the HID device that owns it (the instance of the key's device path).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct udev_device;

namespace qx::hid {

struct HidrawNode {
  std::string devnode;   // /dev/hidrawN
  std::string sysname;   // hidrawN
  std::string instance;  // the HID device's sysfs name, e.g. 0003:0925:1234.0004
  uint16_t vendor = 0;
  uint16_t product = 0;
  dev_t number = 0;      // the node's device number (major and minor)
};

// A device of the hidraw subsystem. The identifiers come from the parent HID device's HID_ID
// property while it is there, else (a node being removed) from the HID device's name in the node's
// device path. false for a device that names no usable instance.
bool DescribeHidrawDevice(udev_device* dev, HidrawNode& out);

// The hidraw device that holds the character device number now; false when none does.
bool DescribeHidrawNumber(dev_t number, HidrawNode& out);

// Every hidraw node with a device node, hidraw2 before hidraw10, except those of HID devices that udev
// has reported removed. false (error set) when udev cannot be asked; no nodes is not a failure.
bool ListHidrawNodes(std::vector<HidrawNode>& out, std::string* error = nullptr);

// The kernel announces a removal before it takes the device out of sysfs, so a scan right after
// udev's "remove" may still find it. A HID device's name is never given again (its number counts
// up), so one reported removed is left out of every later scan of this process.
void NoteHidDeviceRemoved(const std::string& instance);

}  // namespace qx::hid
