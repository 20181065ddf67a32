/*
 * Tests the HID parsing helpers. FeatureReportLengthFromDescriptor walks a report descriptor's
 * items and returns the longest feature report in bytes plus one for the id, or 0 for malformed or
 * oversized input. ParseHidId and ParseHidDeviceName read vendor and product from their two text
 * forms. HidDeviceNameOfDevpath finds the HID device in a node's devpath. MakeDevicePath and
 * InstanceOfDevicePath build and take apart device paths. Each test is a table of inputs and
 * expected results.
 */
#include "platform/hid_parse.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

using qx::ByteBuffer;

namespace {

// Bad hex fails the test, but whatever was decoded is still measured.
size_t LengthOf(const std::string& hex) {
  ByteBuffer d;
  EXPECT_TRUE(qx::FromHex(hex, d)) << hex;
  return qx::hid::FeatureReportLengthFromDescriptor(d.data(), d.size());
}

// Worked rows: one report of 20×8 plus 10×16 bits is 40 bytes, giving 41. Twelve 1-bit fields are
// 12 bits, which rounds up to 2 bytes, giving 3. In push/pop, 64×16 bits (128 bytes) before the
// pop and 32×8 bits (32 bytes) after it add up to 160, giving 161, so pop restored size 8.
TEST(HidReportDescriptor, FeatureLengthIsTheLongestFeatureReportPlusTheIdByte) {
  struct Case {
    const char* name;
    // In the report-id row, pop brings id 1 back: report 2 gets 4 bytes and report 1 gets 8, so
    // the length is 8 + 1 = 9. Without report ids the id byte is still counted (64 + 1 = 65). The
    // long item FE declares two data bytes, which are skipped whole. Four-byte data gives size 8
    // and count 32, so 33.
    const char* descriptor;
    // Zero means refusal. Truncated short or long items, a pop without a push, a report of 65537
    // bytes and a size-times-count product that overflows all give 0, as does an empty descriptor.
    size_t length;
  } cases[] = {
      {"the key: report 3 of 63 bytes", "0600FF 0901 A101 8503 7508 953F 0901 B102 C0", 64},
      {"several reports, input ignored",
       "0600FF 0901 A101"
       " 8501 7508 950A 0901 B102"
       " 8502 7508 9564 0901 B102"
       " 8503 7508 95C8 0901 8102"
       " 8504 7508 9514 0901 9102 C0",
       101},
      {"items of one report add up", "8505 7508 9514 B102 7510 950A B102", 41},
      {"bits round up to whole bytes", "8506 7501 950C B102", 3},
      {"push and pop restore the globals", "7508 9510 A4 7510 9540 B102 B4 9520 B102", 161},
      {"report id kept across push and pop", "8501 A4 8502 7508 9504 B102 B4 7508 9508 B102", 9},
      {"no report ids at all", "7508 9540 B102", 65},
      {"long items are skipped", "FE02AA BBCC 7508 9510 B102", 17},
      {"four-byte data", "8503 77 08000000 97 20000000 B102", 33},
      {"no feature report", "7508 9540 8102 9102", 0},
      {"a truncated item", "7508 9540 B102 75", 0},
      {"a truncated long item", "7508 9540 B102 FE05AA 0102", 0},
      {"pop without push", "7508 9540 B102 B4", 0},
      {"a report longer than the kernel allows", "7508 97 01000100 B102", 0},
      {"a huge size times count", "77 FFFFFFFF 97 FFFFFFFF B102", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LengthOf(c.descriptor), c.length) << c.name;
}

// Thirty-two nested pushes still parse (4 bytes + 1 = 5) and forty are refused; the exact cut
// between them is not pinned here.
TEST(HidReportDescriptor, PushesAreBounded) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "A4";
  EXPECT_EQ(LengthOf(deep + "7508 9504 B102"), 0u);
  std::string ok;
  for (int i = 0; i < 32; ++i) ok += "A4";
  EXPECT_EQ(LengthOf(ok + "7508 9504 B102"), 5u);
}

// HID_ID takes eight hex digits per id, and each id must fit in 16 bits. A device name takes four
// hex digits per id and a hex device number after the dot. Hex case does not matter in either
// form.
TEST(HidIdentifiers, AreReadFromHidIdOrFromTheHidDeviceName) {
  struct Case {
    const char* text;
    bool asHidId;  // else as a HID device's sysfs name
    bool ok;
    uint16_t vendor, product;
  } cases[] = {
      {"0003:00000925:00001234", true, true, 0x0925, 0x1234},
      {"0003:0000abcd:0000EF01", true, true, 0xABCD, 0xEF01},
      {"0003:00010925:00001234", true, false, 0, 0},  // wider than 16 bits
      {"0003:0000092G:00001234", true, false, 0, 0},
      {"0003:00000925", true, false, 0, 0},
      {"0003:00000925:", true, false, 0, 0},
      {"", true, false, 0, 0},
      {"0003:0925:1234.0004", false, true, 0x0925, 0x1234},
      {"0005:046D:B01A.000F", false, true, 0x046D, 0xB01A},
      {"0003:0925:1234", false, false, 0, 0},       // no device number
      {"0003:0925:1234.", false, false, 0, 0},
      {"0003:0925:1234.00x4", false, false, 0, 0},
      {"hidraw0", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    qx::hid::HidIds ids;
    // ids is only compared when parsing succeeded, so a failed parse may leave it in any state.
    bool ok = c.asHidId ? qx::hid::ParseHidId(c.text, ids) : qx::hid::ParseHidDeviceName(c.text, ids);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ids.vendor, c.vendor) << c.text;
      EXPECT_EQ(ids.product, c.product) << c.text;
    }
  }
}

// The kernel puts the node in a "hidraw" folder of its HID device; umockdev's test bed right under it.
TEST(HidIdentifiers, HidDeviceOfANodeIsFoundInItsDevicePath) {
  struct Case {
    const char* devpath;
    const char* name;  // nullptr: none
  } cases[] = {
      {"/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:0925:1234.0004/hidraw/hidraw3", "0003:0925:1234.0004"},
      {"/devices/usb1/1-1/1-1:1.0/0003:0925:1234.0001/hidraw0", "0003:0925:1234.0001"},
      {"/devices/virtual/misc/uhid/0003:0000:0000.0009/hidraw/hidraw5", "0003:0000:0000.0009"},
      {"hidraw0", nullptr},
      {"/hidraw/hidraw0", nullptr},
      {"/devices/x/../0003:0925:1234.0001/hidraw0", nullptr},
      {"/devices/x/0003:0925:1234.0001/", nullptr},
      {"", nullptr},
  };
  // Starting from "unchanged" shows that a failed lookup leaves the output untouched. The refused
  // paths are: no path at all, no HID device component, a ".." component, and a trailing slash. A
  // node directly under its device, with no hidraw folder, is accepted.
  for (const Case& c : cases) {
    std::string name = "unchanged";
    EXPECT_EQ(qx::hid::HidDeviceNameOfDevpath(c.devpath, name), c.name != nullptr) << c.devpath;
    EXPECT_EQ(name, c.name ? c.name : "unchanged") << c.devpath;
  }
}

// The ids are written in lower case although 0xABCD was passed, and the instance is kept as given.
// Refused paths are: empty, no class suffix, a usb prefix, an empty instance, a '/' in the
// instance, and a different class suffix.
TEST(HidDevicePath, IsBuiltInLowerCaseAndParsedWithoutRegardToCase) {
  std::string path = qx::hid::MakeDevicePath(0xABCD, 0x1234, "0003:ABCD:1234.0004");
  EXPECT_EQ(path, "\\\\?\\hid#vid_abcd&pid_1234#0003:ABCD:1234.0004#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  std::string instance;
  std::string upper = path;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(qx::hid::InstanceOfDevicePath(upper, instance));
  EXPECT_EQ(instance, "0003:ABCD:1234.0004");
  for (const char* bad : {"", "\\\\?\\hid#vid_0925&pid_1234#x", "\\\\?\\usb#vid_0925&pid_1234#x#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                          "\\\\?\\hid#vid_0925&pid_1234##{4d1e55b2-f16f-11cf-88cb-001111000030}",
                          "\\\\?\\hid#vid_0925&pid_1234#a/b#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                          "\\\\?\\hid#vid_0925&pid_1234#a#{00000000-f16f-11cf-88cb-001111000030}"})
    EXPECT_FALSE(qx::hid::InstanceOfDevicePath(bad, instance)) << bad;
}

}  // namespace
