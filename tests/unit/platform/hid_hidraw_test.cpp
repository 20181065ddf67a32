/*
 * Tests HidrawBackend against a fake sysfs and /dev tree built by FakeSysfs. FakeSysfs points
 * QXUKEY_SYSFS_ROOT and QXUKEY_DEV_ROOT at a temporary folder for the test's lifetime. AddNode
 * lays out a HID device folder with its uevent and report_descriptor, the class symlink, the
 * node's device link, and optionally a /dev entry. The tests check enumeration order and naming, a
 * missing class folder, and Open's path matching. They also check the feature report length Open
 * takes from the descriptor.
 */
#include "platform/hid_hidraw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/hid.h"
#include "support/bytes.h"

namespace fs = std::filesystem;

namespace {

// Suffix that follows the instance in every device path.
const std::string kClass = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// The parse tests label this descriptor as report 3 of 63 bytes, giving a feature length of 64
// once the id byte is counted.
const char* kKeyDescriptor = "0600FF 0901 A101 8503 7508 953F 0901 B102 C0";

// A sysfs and /dev tree as the kernel lays them out for hidraw nodes, in a temporary folder, with
// the environment pointing at it for the test's lifetime.
class FakeSysfs {
 public:
  FakeSysfs() {
    char tmpl[] = "/tmp/qxukey-sysfs-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl; the result is copied into root_ before tmpl goes out of
    // scope.
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/sys/class/hidraw");
    fs::create_directories(root_ + "/dev");
    ::setenv("QXUKEY_SYSFS_ROOT", (root_ + "/sys").c_str(), 1);
    ::setenv("QXUKEY_DEV_ROOT", (root_ + "/dev").c_str(), 1);
  }
  ~FakeSysfs() {
    ::unsetenv("QXUKEY_SYSFS_ROOT");
    ::unsetenv("QXUKEY_DEV_ROOT");
    // Removes the symlinks and fake node files along with the folders.
    fs::remove_all(root_);
  }

  // hidraw<n> of the HID device <instance>, with its uevent text and report descriptor.
  void AddNode(int n, const std::string& instance, const std::string& uevent, const std::string& descriptorHex,
               bool withNode = true) {
    // The device folder sits at a fixed depth, and the relative symlinks below count their ../
    // steps from it.
    std::string dev = root_ + "/sys/devices/pci0000:00/usb1/1-1/1-1:1.0/" + instance;
    std::string node = "hidraw" + std::to_string(n);
    fs::create_directories(dev + "/hidraw/" + node);
    std::ofstream(dev + "/uevent") << uevent;
    qx::ByteBuffer d;
    qx::FromHex(descriptorHex, d);
    std::ofstream(dev + "/report_descriptor", std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
    // The class entry climbs out of class/hidraw to sys, then descends into the node folder, as
    // the kernel lays out the class.
    fs::create_directory_symlink("../../devices/pci0000:00/usb1/1-1/1-1:1.0/" + instance + "/hidraw/" + node,
                                 root_ + "/sys/class/hidraw/" + node);
    // Resolved from the node folder, three levels up lands in the interface folder, so the link
    // leads back to the HID device folder.
    fs::create_directory_symlink("../../../" + instance, dev + "/hidraw/" + node + "/device");
    // An empty regular file stands in for the character device; withNode false leaves it out to
    // model a node without a /dev entry.
    if (withNode) std::ofstream(root_ + "/dev/" + node) << "";
  }

 private:
  std::string root_;
};

// HID_ID in the bus:vendor:product form with eight hex digits each, as ParseHidId reads it.
std::string Uevent(const std::string& hidId) { return "DRIVER=hid-generic\nHID_ID=" + hidId + "\nHID_NAME=x\n"; }

// hidraw10 is added first yet must come last, so the order follows the node number; as text,
// "hidraw10" would sort before "hidraw2".
TEST(HidrawBackend, EnumeratesEveryHidrawNodeInNumberOrder) {
  FakeSysfs sysfs;
  sysfs.AddNode(10, "0003:0925:1234.000A", Uevent("0003:00000925:00001234"), kKeyDescriptor);
  sysfs.AddNode(0, "0003:0925:1234.0004", Uevent("0003:00000925:00001234"), kKeyDescriptor);
  sysfs.AddNode(1, "0003:046D:C52B.0001", Uevent("0003:0000046D:0000C52B"), "7508 9540 8102");
  sysfs.AddNode(2, "0003:0925:1235.0002", Uevent("0003:00000925:00001235"), kKeyDescriptor);
  sysfs.AddNode(3, "0003:ABCD:EF01.0003", Uevent("0003:0000abcd:0000ef01"), kKeyDescriptor);
  sysfs.AddNode(4, "0003:0925:1234.0005", "DRIVER=hid-generic\n", kKeyDescriptor);  // no HID_ID: not a device we can name

  qx::hid::HidrawBackend backend;
  std::vector<qx::hid::DeviceInfo> devices;
  ASSERT_TRUE(backend.Enumerate(devices));
  struct Expected {
    std::string path;
    uint16_t vendor, product;
  } expected[] = {
      {"\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0004" + kClass, 0x0925, 0x1234},
      {"\\\\?\\hid#vid_046d&pid_c52b#0003:046D:C52B.0001" + kClass, 0x046D, 0xC52B},
      {"\\\\?\\hid#vid_0925&pid_1235#0003:0925:1235.0002" + kClass, 0x0925, 0x1235},
      {"\\\\?\\hid#vid_abcd&pid_ef01#0003:ABCD:EF01.0003" + kClass, 0xABCD, 0xEF01},
      {"\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.000A" + kClass, 0x0925, 0x1234},
  };
  // Five of the six nodes are listed. hidraw4 is dropped for lacking HID_ID. hidraw1 stays
  // although its descriptor has no feature report, so Enumerate does not require one. The
  // lower-case HID_ID of hidraw3 still yields upper-case ids in the instance, which comes from the
  // folder name.
  ASSERT_EQ(devices.size(), std::size(expected));
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].path, expected[i].path);
    EXPECT_EQ(devices[i].vendor, expected[i].vendor);
    EXPECT_EQ(devices[i].product, expected[i].product);
  }
}

// FakeSysfs is built only for its cleanup of the variables, then the root is redirected to a path
// that does not exist. Enumerate treats the missing class folder as no devices rather than as an
// error.
TEST(HidrawBackend, NoHidrawClassMeansNoDevices) {
  FakeSysfs sysfs;
  ::setenv("QXUKEY_SYSFS_ROOT", "/nonexistent-sysfs", 1);
  qx::hid::HidrawBackend backend;
  std::vector<qx::hid::DeviceInfo> devices;
  EXPECT_TRUE(backend.Enumerate(devices));
  EXPECT_TRUE(devices.empty());
}

TEST(HidrawBackend, OpensByPathWithoutRegardToCaseAndLearnsTheReportLength) {
  FakeSysfs sysfs;
  sysfs.AddNode(0, "0003:0925:1234.0004", Uevent("0003:00000925:00001234"), kKeyDescriptor);
  // As in the parse tests' several-reports case, the input report is ignored and the length is the
  // longest feature report plus its id byte, 100 + 1 = 101.
  sysfs.AddNode(1, "0003:0925:1234.0005", Uevent("0003:00000925:00001234"),
                "8501 7508 950A B102 8502 7508 9564 B102 8503 7508 95C8 8102");
  // A descriptor with no feature report, which Open refuses.
  sysfs.AddNode(2, "0003:0925:1234.0006", Uevent("0003:00000925:00001234"), "7508 9540 8102");
  sysfs.AddNode(3, "0003:0925:1234.0007", Uevent("0003:00000925:00001234"), kKeyDescriptor, false);
  qx::hid::HidrawBackend backend;

  // The prefix and ids are given in upper case and still match; 64 is the 63 data bytes plus the
  // id byte.
  auto key = backend.Open("\\\\?\\HID#VID_0925&PID_1234#0003:0925:1234.0004" + kClass);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->FeatureReportLength(), 64u);
  auto several = backend.Open("\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0005" + kClass);
  ASSERT_NE(several, nullptr);
  EXPECT_EQ(several->FeatureReportLength(), 101u);
  // A regular file stands in for the node: the report calls reach it and fail as on a pulled key.
  uint8_t report[64] = {3};
  // report[0] carries report id 3, the id the descriptor declares.
  EXPECT_FALSE(key->GetFeature(report, sizeof report));

  EXPECT_EQ(backend.Open("\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0006" + kClass), nullptr);  // no feature report
  EXPECT_EQ(backend.Open("\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0007" + kClass), nullptr);  // no node
  EXPECT_EQ(backend.Open("\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0009" + kClass), nullptr);  // not present
  // The instance exists, but the path's product id differs from the node's, so Open refuses it.
  EXPECT_EQ(backend.Open("\\\\?\\hid#vid_0925&pid_1235#0003:0925:1234.0004" + kClass), nullptr);  // other ids
}

}  // namespace
