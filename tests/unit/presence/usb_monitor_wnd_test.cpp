#include "presence/usb_monitor_wnd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/unit/platform/temp_folders.h"
#include "tests/support/key_path.h"

namespace {

using qx::devnotify::kDbtDeviceArrival;
using qx::devnotify::kDbtDeviceQueryRemove;
using qx::devnotify::kDbtDeviceRemoveComplete;
using qx::devnotify::kDbtDeviceRemovePending;
using qx::devnotify::kDbtDevtypDeviceInterface;
using qx::devnotify::kDbtDevtypVolume;

struct ParseCase {
  const char* what;
  std::u16string name;
  int raised;
  UsbEvtInfo expected;  // compared field by field when raised
};

TEST(ParseInterfaceBroadcast, ReadsIdentifiersOutOfTheDevicePath) {
  const std::u16string keyPath = u"\\\\?\\hid#vid_0925&pid_1234#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  const std::u16string diskPath =
      u"\\\\?\\USBSTOR#Disk&Ven_Acme&Prod_Stick&Rev_1.00#0001&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  const ParseCase cases[] = {
      {"key's HID interface", keyPath, 1,
       {u"1234", u"0925", u"HID\\VID_0925&PID_1234\\7&1A2B&0&0000", u"hid", u"{4d1e55b2-f16f-11cf-88cb-001111000030}",
        keyPath}},
      {"USB disk: vendor text first, product text second", diskPath, 1,
       {u"ACME", u"STICK", u"USBSTOR\\DISK&VEN_ACME&PROD_STICK&REV_1.00\\0001&0", u"USBSTOR",
        u"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", diskPath}},
      {"USBSTOR path without revision", u"\\\\?\\USBSTOR#Disk&Ven_Acme&Prod_Stick#0001&0#{53f56307}", 0, {}},
      {"ROOT enumerator", u"\\\\?\\ROOT#SYSTEM#0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0, {}},
      {"root in another case is reported", u"\\\\?\\root#SYSTEM#0000#{c}", 1,
       {u"", u"", u"ROOT\\SYSTEM\\0000", u"root", u"{c}", u"\\\\?\\root#SYSTEM#0000#{c}"}},
      {"HID path without PID_", u"\\\\?\\hid#vid_0925&xid_1234#1#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0, {}},
      {"HID path without VID_", u"\\\\?\\hid#pid_1234#1#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0, {}},
      {"at most four characters, whatever they are", u"\\\\?\\usb#vid_9&pid_12#x#{g}", 1,
       {u"12\\X", u"9&PI", u"USB\\VID_9&PID_12\\X", u"usb", u"{g}", u"\\\\?\\usb#vid_9&pid_12#x#{g}"}},
      {"no # after the prefix", u"\\\\?\\hidvid_0925", 0, {}},
      {"prefix only", u"\\\\?\\", 0, {}},
      {"empty", u"", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UsbEvtInfo info;
    EXPECT_EQ(CUSBMonitorWnd::ParseInterfaceBroadcast(c.name, info), c.raised);
    EXPECT_EQ(info.strDevicePath, c.name);
    if (c.raised) {
      EXPECT_EQ(info.strProductId, c.expected.strProductId);
      EXPECT_EQ(info.strVendorId, c.expected.strVendorId);
      EXPECT_EQ(info.strDeviceId, c.expected.strDeviceId);
      EXPECT_EQ(info.strEnumerator, c.expected.strEnumerator);
      EXPECT_EQ(info.strClassGuid, c.expected.strClassGuid);
    }
  }
}

TEST(DriveRecord, ReportsOnlyTheHighestDrive) {
  struct {
    uint32_t mask;
    std::u16string path;
  } const cases[] = {
      {0x14, u"\\\\.\\E:"},  // C and E
      {0x1, u"\\\\.\\A:"},
      {0x80000000u, std::u16string(u"\\\\.\\") + static_cast<char16_t>(u'A' + 31) + u":"},
      {0, u""},
  };
  for (const auto& c : cases) {
    UsbEvtInfo info = CUSBMonitorWnd::DriveRecord(c.mask);
    EXPECT_EQ(info.strDevicePath, c.path) << std::hex << c.mask;
    EXPECT_EQ(info.strEnumerator, u"USBSTOR");
    EXPECT_TRUE(info.strProductId.empty() && info.strVendorId.empty() && info.strDeviceId.empty() &&
                info.strClassGuid.empty());
  }
}

// Records every call; may change its copy of the record to show that others do not see it.
class Recorder : public CUSBManager {
 public:
  explicit Recorder(std::vector<std::string>* log, const char* tag, bool scribble = false)
      : log_(log), tag_(tag), scribble_(scribble) {}
  void OnDeviceArrival(UsbEvtInfo info) override { Note("arrival", info); }
  void OnDeviceQueryRemove(UsbEvtInfo info) override { Note("query-remove", info); }
  void OnDeviceRemovePending(UsbEvtInfo info) override { Note("remove-pending", info); }
  void OnDeviceRemoveComplete(UsbEvtInfo info) override { Note("remove-complete", info); }

 private:
  void Note(const char* what, UsbEvtInfo& info) {
    std::string path(info.strDevicePath.begin(), info.strDevicePath.end());
    std::string product(info.strProductId.begin(), info.strProductId.end());
    log_->push_back(std::string(tag_) + " " + what + " " + product + " " + path);
    if (scribble_) {
      info.strProductId = u"XXXX";
      info.strDevicePath.clear();
    }
  }
  std::vector<std::string>* log_;
  const char* tag_;
  bool scribble_;
};

// The monitor with a listener on the virtual bus of a private runtime folder only.
class BusOnlyMonitor : public CUSBMonitorWnd {
 public:
  bool fail = false;

 protected:
  std::unique_ptr<qx::devnotify::Source> OpenSource() override {
    if (fail) return nullptr;
    qx::devnotify::Source::Options o;
    o.kernel = false;
    return qx::devnotify::Source::Start(o);
  }
};

const std::u16string kKey = u"\\\\?\\hid#vid_0925&pid_1234#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

class MonitorTest : public ::testing::Test {
 protected:
  qx::test::TempFolders folders_;
  std::vector<std::string> log_;
  BusOnlyMonitor monitor_;
};

TEST_F(MonitorTest, EventTableCallsTheOperationOfEachCodeAndType) {
  Recorder r(&log_, "h");
  ASSERT_EQ(monitor_.RegisterHandler(&r), 1);
  struct {
    uint32_t code, type;
    std::u16string name;
    uint32_t mask;
    const char* logged;  // nullptr: no handler called
  } const cases[] = {
      {kDbtDeviceArrival, kDbtDevtypDeviceInterface, kKey, 0, "arrival 1234"},
      {kDbtDeviceQueryRemove, kDbtDevtypDeviceInterface, kKey, 0, "query-remove 1234"},
      {kDbtDeviceRemovePending, kDbtDevtypDeviceInterface, kKey, 0, "remove-pending 1234"},
      {kDbtDeviceRemoveComplete, kDbtDevtypDeviceInterface, kKey, 0, "remove-complete 1234"},
      {0x8006, kDbtDevtypDeviceInterface, kKey, 0, nullptr},  // custom event
      {kDbtDeviceArrival, kDbtDevtypDeviceInterface, u"\\\\?\\ROOT#X#0#{c}", 0, nullptr},
      {kDbtDeviceArrival, kDbtDevtypVolume, u"", 0x14, "arrival  \\\\.\\E:"},
      {kDbtDeviceRemoveComplete, kDbtDevtypVolume, u"", 0x14, "remove-complete  \\\\.\\E:"},
      {kDbtDeviceQueryRemove, kDbtDevtypVolume, u"", 0x14, nullptr},
      {kDbtDeviceRemovePending, kDbtDevtypVolume, u"", 0x14, nullptr},
      {kDbtDeviceArrival, 3 /* port */, kKey, 0, nullptr},
  };
  for (const auto& c : cases) {
    log_.clear();
    EXPECT_EQ(monitor_.OnDeviceChange(c.code, c.type, c.name, c.mask), 0);
    if (c.logged == nullptr) {
      EXPECT_TRUE(log_.empty()) << std::hex << c.code << " " << c.type;
    } else {
      ASSERT_EQ(log_.size(), 1u) << std::hex << c.code << " " << c.type;
      EXPECT_EQ(log_[0].rfind(std::string("h ") + c.logged, 0), 0u) << log_[0];
    }
  }
}

TEST_F(MonitorTest, EachHandlerGetsItsOwnCopyInRegistrationOrder) {
  Recorder first(&log_, "first", /*scribble=*/true);
  Recorder second(&log_, "second");
  ASSERT_EQ(monitor_.RegisterHandler(&first), 1);
  ASSERT_EQ(monitor_.RegisterHandler(&second), 1);
  ASSERT_EQ(monitor_.RegisterHandler(&first), 1);  // listed twice, called twice
  monitor_.OnDeviceChange(kDbtDeviceArrival, kDbtDevtypDeviceInterface, kKey, 0);
  std::string path(kKey.begin(), kKey.end());
  EXPECT_EQ(log_, (std::vector<std::string>{"first arrival 1234 " + path, "second arrival 1234 " + path,
                                            "first arrival 1234 " + path}));
}

TEST_F(MonitorTest, AnUnregisteredHandlerHearsNothingMoreAndTheOthersStillDo) {
  Recorder first(&log_, "first");
  Recorder second(&log_, "second");
  ASSERT_EQ(monitor_.RegisterHandler(&first), 1);
  ASSERT_EQ(monitor_.RegisterHandler(&second), 1);
  ASSERT_EQ(monitor_.RegisterHandler(&first), 1);
  monitor_.UnregisterHandler(&first);  // every listing of it
  monitor_.OnDeviceChange(kDbtDeviceArrival, kDbtDevtypDeviceInterface, kKey, 0);
  std::string path(kKey.begin(), kKey.end());
  EXPECT_EQ(log_, (std::vector<std::string>{"second arrival 1234 " + path}));
}

TEST_F(MonitorTest, NothingIsDeliveredBeforeCreationAndFailedCreationListsNoHandler) {
  Recorder r(&log_, "h");
  monitor_.OnDeviceChange(kDbtDeviceArrival, kDbtDevtypDeviceInterface, kKey, 0);
  EXPECT_TRUE(log_.empty());
  monitor_.fail = true;
  EXPECT_EQ(monitor_.RegisterHandler(&r), 0);
  EXPECT_EQ(monitor_.IsCreated(), 0);
  monitor_.fail = false;
  EXPECT_EQ(monitor_.RegisterHandler(&r), 1);  // tried again
  EXPECT_EQ(monitor_.IsCreated(), 1);
  monitor_.OnDeviceChange(kDbtDeviceArrival, kDbtDevtypDeviceInterface, kKey, 0);
  EXPECT_EQ(log_.size(), 1u);  // listed once
}

int BindSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// Listening starts before the handler is listed: a key plugged in between is still reported.
TEST_F(MonitorTest, VirtualKeyPluggedBeforeRegistrationIsDeliveredAfterIt) {
  ASSERT_EQ(monitor_.Create(), 1);
  ASSERT_FALSE(monitor_.Fds().empty());
  std::string sock = folders_.runtime() + "/hidbus/alice.key";
  int fd = BindSocket(sock);
  Recorder r(&log_, "h");
  ASSERT_EQ(monitor_.RegisterHandler(&r), 1);
  monitor_.DispatchPending();
  ::close(fd);
  ::unlink(sock.c_str());
  monitor_.DispatchPending();
  const std::string path = qx::testing::KeyPath("alice");
  EXPECT_EQ(log_, (std::vector<std::string>{"h arrival 1234 " + path, "h remove-complete 1234 " + path}));
}

}  // namespace
