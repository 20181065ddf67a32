// Four readers of the \\?\hid#vid_<v>&pid_<p>#<instance>#{class} shape: the HID layer's path parser,
// the key list the client library scans, the key presence's device broadcasts and the monitor's.
// Each path is run through all four, so that a change to one of them shows against the others.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "monitor/monitor_wnd.h"
#include "platform/hid_parse.h"
#include "presence/key_presence.h"
#include "presence/usb_monitor_wnd.h"
#include "support/encodings.h"
#include "tests/support/fake_key.h"
#include "transport/hid_enumerater.h"

namespace {

using qx::testing::KeyPath;

const std::string kClass = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

struct Verdicts {
  bool pathShape;  // the HID layer reads an instance out of it
  bool listed;     // the client library lists it as a key
  bool presence;   // the key presence takes its broadcast for a key's
  bool monitor;    // the monitor takes its broadcast for a key's
};

struct PathCase {
  const char* what;
  std::string path;
  Verdicts expected;
};

bool PathShape(const std::string& path) {
  std::string instance;
  return qx::hid::InstanceOfDevicePath(path, instance);
}

bool Listed(const std::string& path) {
  qx::testing::FakeBackend backend;
  backend.Add(path);
  qx::testing::ScopedBackend scoped(&backend);
  CHidEnumerater e;
  return e.GetKeyCount(1) == 1;
}

bool PresenceTakesIt(const std::string& path) {
  std::u16string wide;
  if (!qx::Utf8ToWide(path, wide)) return false;
  UsbEvtInfo info;
  return CUSBMonitorWnd::ParseInterfaceBroadcast(wide, info) == 1 && qx::IsKeyEvent(info);
}

bool MonitorTakesIt(const std::string& path) {
  UsbEvtInfoA info;
  return CUSBMonitorWndA::ParseInterfaceBroadcast(path, info) == 1 &&
         strcasecmp(info.strVendorId.c_str(), "0925") == 0 && strcasecmp(info.strProductId.c_str(), "1234") == 0;
}

TEST(DevicePathVerdicts, EveryReaderOfTheKeyPathShapeAgreesOrDiffersOnPurpose) {
  const std::string longInstance = "emu&" + std::string(400, 'l');
  const PathCase cases[] = {
      {"emulated key", KeyPath("alpha"), {true, true, true, true}},
      {"kernel key", "\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0004" + kClass, {true, true, true, true}},
      {"upper case throughout", "\\\\?\\HID#VID_0925&PID_1234#EMU&ALPHA#{4D1E55B2-F16F-11CF-88CB-001111000030}",
       {true, true, true, true}},
      {"another vendor", "\\\\?\\hid#vid_0926&pid_1234#emu&a" + kClass, {true, false, false, false}},
      {"another product", "\\\\?\\hid#vid_0925&pid_1235#emu&a" + kClass, {true, false, false, false}},
      {"hexadecimal letters in the product", "\\\\?\\hid#vid_0925&pid_12ab#emu&a" + kClass, {true, false, false, false}},
      {"truncated in the product", "\\\\?\\hid#vid_0925&pid_12", {false, false, false, false}},
      {"no product", "\\\\?\\hid#vid_0925#emu&a" + kClass, {true, false, false, false}},
      {"empty", "", {false, false, false, false}},
      // The library list and the presence look for the identifiers wherever they stand; the HID layer
      // wants the whole shape and the monitor the middle part in order.
      {"no class GUID", "\\\\?\\hid#vid_0925&pid_1234#emu&a", {false, true, true, false}},
      {"no instance", "\\\\?\\hid#vid_0925&pid_1234" + kClass, {false, true, true, false}},
      {"USB instead of HID", "\\\\?\\usb#vid_0925&pid_1234#emu&a" + kClass, {false, true, true, true}},
      {"product before vendor", "\\\\?\\hid#pid_1234&vid_0925#emu&a" + kClass, {true, true, true, false}},
      // The monitor starts the manager for the key itself, not for one interface of a composite device.
      {"interface part after the product", "\\\\?\\hid#vid_0925&pid_1234&mi_00#emu&a" + kClass,
       {true, true, true, false}},
      // The library's key record holds 260 characters with its terminator.
      {"overlong instance", "\\\\?\\hid#vid_0925&pid_1234#" + longInstance + kClass, {true, false, true, true}},
      {"non-ASCII instance", KeyPath("cl\xc3\xa9"), {true, true, true, true}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PathShape(c.path), c.expected.pathShape) << "HID layer";
    EXPECT_EQ(Listed(c.path), c.expected.listed) << "client library list";
    EXPECT_EQ(PresenceTakesIt(c.path), c.expected.presence) << "key presence";
    EXPECT_EQ(MonitorTakesIt(c.path), c.expected.monitor) << "monitor";
  }
}

}  // namespace
