// Device broadcasts from outside: what udev says of a hidraw node (its device path and the HID
// device's name and HID_ID), and the device interface names that the two device-change windows
// parse. Nothing may be read outside the input, and what the source hands on is always a name the
// windows can take.
#include <cstddef>
#include <cstdint>
#include <string>

#include "monitor/monitor_wnd.h"
#include "platform/devnotify.h"
#include "platform/hid_parse.h"
#include "presence/usb_monitor_wnd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Fields as udev hands them over: action, device path, HID_ID, separated by NUL.
  size_t a = text.find('\0');
  size_t b = a == std::string::npos ? a : text.find('\0', a + 1);
  const std::string action = text.substr(0, a);
  const std::string devpath = a == std::string::npos ? "" : text.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  const std::string hidId = b == std::string::npos ? "" : text.substr(b + 1);

  qx::hid::HidrawNode node;
  qx::hid::HidIds ids;
  if (qx::hid::HidDeviceNameOfDevpath(devpath, node.instance) &&
      (qx::hid::ParseHidId(hidId, ids) || qx::hid::ParseHidDeviceName(node.instance, ids))) {
    node.vendor = ids.vendor;
    node.product = ids.product;
    qx::devnotify::Broadcast bc;
    if (qx::devnotify::HidrawEventBroadcast(action, node, bc)) {
      if (bc.name.size() > qx::devnotify::kMaxNameLength) __builtin_trap();
      UsbEvtInfoA narrow;
      if (!CUSBMonitorWndA::ParseInterfaceBroadcast(bc.name, narrow)) __builtin_trap();
    }
  }

  UsbEvtInfoA narrow;
  CUSBMonitorWndA::ParseInterfaceBroadcast(text, narrow);
  std::u16string wide(text.begin(), text.end());
  UsbEvtInfo info;
  CUSBMonitorWnd::ParseInterfaceBroadcast(wide, info);
  if (info.strDevicePath != wide) __builtin_trap();
  qx::devnotify::Broadcast bus;
  qx::devnotify::VirtualKeyBroadcast(text, size % 2 == 0, bus);
  return 0;
}
