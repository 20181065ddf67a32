/*
 * Checks that HidrawEventBroadcast turns a udev action on a hidraw node into a device-interface
 * broadcast, and that HidInterfacePath builds or refuses the name string that broadcast carries.
 * Node builds a hidraw3 node with a chosen instance and ids. Each table row pairs an action and
 * node with the expected outcome and, when raised, the event code and name.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/devnotify.h"

namespace {

using qx::devnotify::Broadcast;
using qx::devnotify::kDbtDeviceArrival;
using qx::devnotify::kDbtDeviceRemoveComplete;
using qx::devnotify::kDbtDevtypDeviceInterface;

// Expected name for instance 0003:0925:1234.0004 with vendor 0x0925 and product 0x1234: the ids
// are written as four lower-case hex digits and the instance is kept verbatim.
const std::string kKeyPath = "\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0004#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// The defaults match kKeyPath's ids, so most cases only vary the instance.
qx::hid::HidrawNode Node(const std::string& instance, uint16_t vendor = 0x0925, uint16_t product = 0x1234) {
  qx::hid::HidrawNode n;
  n.devnode = "/dev/hidraw3";
  n.sysname = "hidraw3";
  n.instance = instance;
  n.vendor = vendor;
  n.product = product;
  return n;
}

// A change is udev applying its rules again (udevadm trigger after the rule was installed): the
// manager must hear of the key once more, as of an arrival.
TEST(HidrawEvent, AddAndChangeArriveRemoveGoesEverythingElseIsDropped) {
  // When raised is false the call must return false, and code and name go unchecked, so those rows
  // leave them zero and empty.
  struct Case {
    const char* action;
    qx::hid::HidrawNode node;
    bool raised;
    uint32_t code;
    std::string name;
  } const cases[] = {
      {"add", Node("0003:0925:1234.0004"), true, kDbtDeviceArrival, kKeyPath},
      {"change", Node("0003:0925:1234.0004"), true, kDbtDeviceArrival, kKeyPath},
      {"remove", Node("0003:0925:1234.0004"), true, kDbtDeviceRemoveComplete, kKeyPath},
      {"add", Node("0005:046D:B01A.0007", 0x046D, 0xB01A), true, kDbtDeviceArrival,
       "\\\\?\\hid#vid_046d&pid_b01a#0005:046D:B01A.0007#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
      {"bind", Node("0003:0925:1234.0004"), false, 0, ""},
      {"move", Node("0003:0925:1234.0004"), false, 0, ""},
      {"", Node("0003:0925:1234.0004"), false, 0, ""},
      {"add", Node("0003:0925:1234.0#4"), false, 0, ""},
      {"add", Node("a\nb"), false, 0, ""},
      {"add", Node(""), false, 0, ""},
  };
  for (const auto& c : cases) {
    // Actions and instances repeat across rows, so the trace names both.
    SCOPED_TRACE(std::string(c.action) + " " + c.node.instance);
    // A fresh Broadcast per row keeps a field left over from an earlier row from satisfying the
    // checks.
    Broadcast b;
    EXPECT_EQ(qx::devnotify::HidrawEventBroadcast(c.action, c.node, b), c.raised);
    if (c.raised) {
      EXPECT_EQ(b.eventCode, c.code);
      EXPECT_EQ(b.deviceType, kDbtDevtypDeviceInterface);
      EXPECT_EQ(b.name, c.name);
    }
  }
}

// "emu&a" shows that '&' is allowed inside an instance. An empty instance, '#', either slash or a
// newline is refused. An instance of kMaxNameLength characters is also refused, because the prefix
// and suffix push the whole path past the limit.
TEST(HidInterfacePath, RefusesInstancesThatWouldBreakThePath) {
  EXPECT_EQ(qx::devnotify::HidInterfacePath(0x925, 0x1234, "emu&a"),
            "\\\\?\\hid#vid_0925&pid_1234#emu&a#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  // The empty string is the refusal value, the same one the broadcast rows use for no event.
  for (const char* bad : {"", "a#b", "a\\b", "a/b", "a\nb"}) EXPECT_EQ(qx::devnotify::HidInterfacePath(1, 2, bad), "") << bad;
  EXPECT_EQ(qx::devnotify::HidInterfacePath(1, 2, std::string(qx::devnotify::kMaxNameLength, 'a')), "");
}

}  // namespace
