// Device broadcasts from outside: kernel uevent datagrams, and the device interface names that the
// two device-change windows parse. Nothing may be read outside the input, and what the source
// hands on is always a name the windows can take.
#include <cstddef>
#include <cstdint>
#include <string>

#include "monitor/monitor_wnd.h"
#include "platform/devnotify.h"
#include "presence/usb_monitor_wnd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  qx::devnotify::Broadcast b;
  if (qx::devnotify::ParseUevent(text, size, "/nonexistent-sysfs", b)) {
    if (b.name.size() > qx::devnotify::kMaxNameLength) __builtin_trap();
    UsbEvtInfoA narrow;
    if (!CUSBMonitorWndA::ParseInterfaceBroadcast(b.name, narrow)) __builtin_trap();
  }
  std::string name(text, size);
  UsbEvtInfoA narrow;
  CUSBMonitorWndA::ParseInterfaceBroadcast(name, narrow);
  std::u16string wide(name.begin(), name.end());
  UsbEvtInfo info;
  CUSBMonitorWnd::ParseInterfaceBroadcast(wide, info);
  if (info.strDevicePath != wide) __builtin_trap();
  qx::devnotify::VirtualKeyBroadcast(name, size % 2 == 0, b);
  return 0;
}
