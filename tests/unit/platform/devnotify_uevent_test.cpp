/*
 * Tests ParseUevent, which reads a raw uevent message (an action@devpath header followed by
 * NUL-terminated KEY=VALUE fields) and fills a Broadcast for hidraw nodes. It looks up the HID
 * device's uevent under a given sysfs root. Uevent builds such messages. UeventTest gives each
 * test a temporary root, and WriteHidUevent places a HID device's uevent file there. The table
 * covers add, remove, non-hidraw and malformed messages. A second test shows HID_ID taking
 * precedence over the ids in the device name.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/devnotify.h"
#include "tests/unit/platform/temp_folders.h"

namespace {

using qx::devnotify::Broadcast;
using qx::devnotify::kDbtDeviceArrival;
using qx::devnotify::kDbtDeviceRemoveComplete;
using qx::devnotify::kDbtDevtypDeviceInterface;

// Every field, the last included, gets its own terminating NUL.
std::string Uevent(std::initializer_list<std::string> fields) {
  std::string s;
  for (const auto& f : fields) {
    s += f;
    s.push_back('\0');
  }
  return s;
}

// The last component is the HID device's bus:vendor:product.number name; the ids are taken from it
// when no HID_ID can be read.
const std::string kHidDev = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:0925:1234.0004";
const std::string kKeyPath = "\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0004#{4d1e55b2-f16f-11cf-88cb-001111000030}";

class UeventTest : public ::testing::Test {
 protected:
  // Only the HID device folder and its uevent are created; ParseUevent finds HID_ID without the
  // hidraw node having a folder of its own.
  void WriteHidUevent(const std::string& devpath, const std::string& hidId) {
    std::filesystem::create_directories(root() + devpath);
    std::ofstream(root() + devpath + "/uevent") << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=Pelkor\n";
  }
  const std::string& root() const { return folders_.root(); }
  qx::test::TempFolders folders_;
};

// Most rows write nothing under root(), so the ids come from the device name in DEVPATH. The
// remove row stands for a node whose sysfs entries are already gone.
TEST_F(UeventTest, HidrawNodesBecomeInterfaceBroadcastsOfTheirHidDevice) {
  struct {
    const char* what;
    std::string msg;
    bool raised;
    uint32_t code;
    std::string name;
  } const cases[] = {
      {"add", Uevent({"add@" + kHidDev + "/hidraw/hidraw3", "ACTION=add", "DEVPATH=" + kHidDev + "/hidraw/hidraw3",
                      "SUBSYSTEM=hidraw", "MAJOR=240", "MINOR=3", "DEVNAME=hidraw3", "SEQNUM=4711"}),
       true, kDbtDeviceArrival, kKeyPath},
      {"remove: sysfs gone, identifiers from the device name",
       Uevent({"remove@" + kHidDev + "/hidraw/hidraw3", "ACTION=remove", "DEVPATH=" + kHidDev + "/hidraw/hidraw3",
               "SUBSYSTEM=hidraw", "DEVNAME=hidraw3"}),
       true, kDbtDeviceRemoveComplete, kKeyPath},
      {"another device", Uevent({"add@/devices/x/0005:046D:B01A.0007/hidraw/hidraw1", "ACTION=add",
                                 "DEVPATH=/devices/x/0005:046D:B01A.0007/hidraw/hidraw1", "SUBSYSTEM=hidraw"}),
       true, kDbtDeviceArrival,
       "\\\\?\\hid#vid_046d&pid_b01a#0005:046D:B01A.0007#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
      {"the HID device itself", Uevent({"add@" + kHidDev, "ACTION=add", "DEVPATH=" + kHidDev, "SUBSYSTEM=hid"}),
       false, 0, ""},
      {"bind", Uevent({"bind@" + kHidDev + "/hidraw/hidraw3", "ACTION=bind", "DEVPATH=" + kHidDev + "/hidraw/hidraw3",
                       "SUBSYSTEM=hidraw"}),
       false, 0, ""},
      {"udevd's re-broadcast", Uevent({"libudev", "ACTION=add", "DEVPATH=" + kHidDev + "/hidraw/hidraw3",
                                       "SUBSYSTEM=hidraw"}),
       false, 0, ""},
      {"node outside a hidraw folder", Uevent({"add@/devices/x/hidraw9", "ACTION=add", "DEVPATH=/devices/x/hidraw9",
                                               "SUBSYSTEM=hidraw"}),
       false, 0, ""},
      {"device name without identifiers", Uevent({"remove@/devices/x/foo/hidraw/hidraw1", "ACTION=remove",
                                                  "DEVPATH=/devices/x/foo/hidraw/hidraw1", "SUBSYSTEM=hidraw"}),
       false, 0, ""},
      {"device name with a #", Uevent({"remove@/devices/x/0003:0925:1234.0#4/hidraw/hidraw1", "ACTION=remove",
                                       "DEVPATH=/devices/x/0003:0925:1234.0#4/hidraw/hidraw1", "SUBSYSTEM=hidraw"}),
       false, 0, ""},
      {"unterminated last field",
       std::string("add@/d\0ACTION=add\0SUBSYSTEM=hidraw\0DEVPATH=" + kHidDev + "/hidraw/hidraw3", 0) +
           "ACTION=add", false, 0, ""},
  };
  // Refused rows include an event of SUBSYSTEM=hid for the device itself, a bind action, a header
  // of "libudev" instead of action@devpath, a node not in a "hidraw" folder, and a device name
  // that does not parse as bus:vendor:product.number or holds '#'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Broadcast b;
    // Pointer and size are passed rather than a C string because the message is full of NULs;
    // root() tells the parser where sysfs lives.
    EXPECT_EQ(qx::devnotify::ParseUevent(c.msg.data(), c.msg.size(), root(), b), c.raised);
    if (c.raised) {
      EXPECT_EQ(b.eventCode, c.code);
      EXPECT_EQ(b.deviceType, kDbtDevtypDeviceInterface);
      EXPECT_EQ(b.name, c.name);
    }
  }
}

// The name of a HID device says bus:vendor:product as the kernel saw them; HID_ID is what the
// device reports and wins while it can be read.
TEST_F(UeventTest, ArrivalTakesTheIdentifiersOfHidId) {
  // A uhid device whose name carries zero ids, while its uevent reports vendor 0925 and product
  // 1234.
  const std::string dev = "/devices/virtual/misc/uhid/0003:0000:0000.0009";
  WriteHidUevent(dev, "0003:00000925:00001234");
  std::string msg = Uevent({"add@" + dev + "/hidraw/hidraw5", "ACTION=add", "DEVPATH=" + dev + "/hidraw/hidraw5",
                            "SUBSYSTEM=hidraw"});
  Broadcast b;
  ASSERT_TRUE(qx::devnotify::ParseUevent(msg.data(), msg.size(), root(), b));
  // The ids in the path come from HID_ID (0925, 1234), but the instance keeps the zero-id name, so
  // the two disagree by design.
  EXPECT_EQ(b.name, "\\\\?\\hid#vid_0925&pid_1234#0003:0000:0000.0009#{4d1e55b2-f16f-11cf-88cb-001111000030}");
}

// Same checks as the HidInterfacePath test next to the hidraw event tests.
TEST(HidInterfacePath, RefusesInstancesThatWouldBreakThePath) {
  EXPECT_EQ(qx::devnotify::HidInterfacePath(0x925, 0x1234, "emu&a"),
            "\\\\?\\hid#vid_0925&pid_1234#emu&a#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  for (const char* bad : {"", "a#b", "a\\b", "a/b", "a\nb"}) EXPECT_EQ(qx::devnotify::HidInterfacePath(1, 2, bad), "") << bad;
  EXPECT_EQ(qx::devnotify::HidInterfacePath(1, 2, std::string(qx::devnotify::kMaxNameLength, 'a')), "");
}

}  // namespace
