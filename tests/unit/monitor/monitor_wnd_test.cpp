#include "monitor/monitor_wnd.h"

#include <gtest/gtest.h>

namespace {

TEST(MonitorParse, VendorThenProductAndTheRestOfTheInstancePart) {
  const std::string keyPath = "\\\\?\\hid#vid_0925&pid_1234#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  struct {
    const char* what;
    std::string name;
    int raised;
    UsbEvtInfoA expected;
  } const cases[] = {
      {"key", keyPath, 1,
       {"0925", "1234", "HID\\VID_0925&PID_1234\\7&1A2B&0&0000", "HID", "{4d1e55b2-f16f-11cf-88cb-001111000030}",
        keyPath}},
      {"interface part after the product", "\\\\?\\hid#vid_0925&pid_1234&mi_00#7&2&0&0000#{c}", 1,
       {"0925", "1234&MI_00", "HID\\VID_0925&PID_1234&MI_00\\7&2&0&0000", "HID", "{c}",
        "\\\\?\\hid#vid_0925&pid_1234&mi_00#7&2&0&0000#{c}"}},
      {"another product", "\\\\?\\hid#vid_0925&pid_9999#1#{c}", 1,
       {"0925", "9999", "HID\\VID_0925&PID_9999\\1", "HID", "{c}", "\\\\?\\hid#vid_0925&pid_9999#1#{c}"}},
      {"ROOT", "\\\\?\\root#vid_1&pid_2#0#{c}", 0, {}},
      {"no # at all", "\\\\?\\hid", 0, {}},
      {"no instance part", "\\\\?\\hid#vid_0925&pid_1234#{c}", 0, {}},
      {"no & in the middle part", "\\\\?\\hid#vid_0925#1#{c}", 0, {}},
      {"no _ in the vendor", "\\\\?\\hid#vid0925&pid_1234#1#{c}", 0, {}},
      {"no _ in the product", "\\\\?\\hid#vid_0925&pid1234#1#{c}", 0, {}},
      {"empty", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UsbEvtInfoA info;
    EXPECT_EQ(CUSBMonitorWndA::ParseInterfaceBroadcast(c.name, info), c.raised);
    EXPECT_EQ(info.strDevicePath, c.name);
    if (c.raised) {
      EXPECT_EQ(info.strVendorId, c.expected.strVendorId);
      EXPECT_EQ(info.strProductId, c.expected.strProductId);
      EXPECT_EQ(info.strDeviceId, c.expected.strDeviceId);
      EXPECT_EQ(info.strEnumerator, c.expected.strEnumerator);
      EXPECT_EQ(info.strClassGuid, c.expected.strClassGuid);
    }
  }
}

}  // namespace
