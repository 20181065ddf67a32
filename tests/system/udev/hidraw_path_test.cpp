// The hidraw path of a real key, run in this process on a machine made by umockdev: discovery through
// udev, the node opened and its report length read from the node, command frames carried in
// HIDIOCSFEATURE/HIDIOCGFEATURE to the emulated key behind the node, udev's events, and the trace of
// the reports on the wire.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "keys/key_context.h"
#include "platform/devnotify.h"
#include "platform/hid_hidraw.h"
#include "platform/hidraw_nodes.h"
#include "platform/msgbus.h"
#include "base/bytes.h"
#include "support/hid_settings.h"
#include "support/trace.h"
#include "tests/system/udev/hid_testbed.h"
#include "tests/unit/platform/scoped_runtime_dir.h"
#include "transport/hid_enumerater.h"
#include "transport/hid_manager.h"
#include "ukey/ukey.h"
#include "tests/paths/test_paths.h"

namespace {

using qxtest::HidTestbed;
namespace fs = std::filesystem;

const std::string kFixture = qxtest::SourcePath("/tests/system/udev/fixtures/select_file.trace");

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class HidrawPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HidTestbed::Preloaded()) << "run under umockdev-wrapper";
    char tmpl[] = "/tmp/qxukey-udev-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    keys_ = tmpl;
    previous_ = qx::hid::SetBackend(&hidraw_);
    qx::ConnectHidToSettings();  // the wire trace goes out as trace lines
  }
  void TearDown() override {
    qx::hid::SetBackend(previous_);
    fs::remove_all(keys_);
  }
  std::shared_ptr<qx::emu::VirtualKey> Key(const std::string& name, const std::string& label = "") {
    return qxtest::MakeKey(keys_, name, label.empty() ? "Key " + name : label, "24681357", false);
  }

  qx::testing::ScopedRuntimeDir runtime_;
  HidTestbed bed_;
  std::string keys_;
  qx::hid::HidrawBackend hidraw_;
  qx::hid::IBackend* previous_ = nullptr;
};

TEST_F(HidrawPathTest, DiscoveryListsEveryNodeInNumberOrderAndKeepsOnlyTheKeys) {
  const std::string k10 = bed_.Plug(10, Key("a"));
  const std::string k2 = bed_.Plug(2, Key("b"));
  const std::string mouse = bed_.Plug(1, Key("c"), 0x046D, 0xC52B);
  const std::string sibling = bed_.Plug(3, Key("d"), 0x0925, 0x1235);
  ASSERT_FALSE(k10.empty() || k2.empty() || mouse.empty() || sibling.empty());

  std::vector<qx::hid::DeviceInfo> devices;
  ASSERT_TRUE(hidraw_.Enumerate(devices));
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].path, mouse);
  EXPECT_EQ(devices[0].vendor, 0x046D);
  EXPECT_EQ(devices[0].product, 0xC52B);
  EXPECT_EQ(devices[1].path, k2);
  EXPECT_EQ(devices[2].path, sibling);
  EXPECT_EQ(devices[3].path, k10);
  EXPECT_EQ(k2.rfind("\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.", 0), 0u) << k2;
  EXPECT_EQ(k2.substr(k2.size() - 39), "#{4d1e55b2-f16f-11cf-88cb-001111000030}");

  CHidEnumerater en;
  ASSERT_EQ(en.GetKeyCount(1), 2);
  CUKeyInfo info;
  ASSERT_EQ(en.GetKeyInfo(0, &info), 1);
  EXPECT_EQ(std::string(info.szDevicePath), k2);
  ASSERT_EQ(en.GetKeyInfo(1, &info), 1);
  EXPECT_EQ(std::string(info.szDevicePath), k10);
}

TEST_F(HidrawPathTest, AKeyContextReadsTheKeyThroughItsNode) {
  const std::string path = bed_.Plug(0, Key("one", "First Key"));
  ASSERT_FALSE(path.empty());
  // Key ids come back upper-cased from clients.
  std::unique_ptr<qx::hid::IDevice> device = hidraw_.Open(Upper(path));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->FeatureReportLength(), 65u);  // from the node's descriptor, report id included
  device.reset();

  std::shared_ptr<qx::CKeyContext> ctx = qx::CKeyContext::Build(path.c_str());
  ASSERT_TRUE(ctx->HidManager()->IsOpen());
  EXPECT_EQ(ctx->Label(), "First Key");
  uint8_t tries = 0;
  const std::string pin = "24681357";
  EXPECT_EQ(ctx->UKey()->Verify(reinterpret_cast<const uint8_t*>(pin.data()), 8, &tries), qx::kOk);
}

TEST_F(HidrawPathTest, OnlyAListedNodeOfTheSameIdentityOpens) {
  const std::string path = bed_.Plug(0, Key("one"));
  ASSERT_FALSE(path.empty());
  const std::string cls = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  for (const std::string& other : {"\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0009" + cls,  // not present
                                   "\\\\?\\hid#vid_0925&pid_1235#0003:0925:1234.0001" + cls,  // other ids
                                   std::string("")}) {
    EXPECT_EQ(hidraw_.Open(other), nullptr) << other;
  }
}

// Between a scan and the open of a node it listed, the device may go and another take its number and
// node: what is opened then must be refused, not served under the listed key's path (and its card
// mutex).
TEST_F(HidrawPathTest, ANodeTakenByAnotherDeviceBetweenScanAndOpenIsRefused) {
  struct Case {
    const char* what;
    uint16_t vendor, product;  // of the device that takes the number; 0: none does
    bool opens;
  } cases[] = {
      {"the listed key, still there", 0, 0, true},
      {"another key at its number", 0x0925, 0x1234, false},
      {"another device at its number", 0x046D, 0xC52B, false},
      {"gone, nothing at its number", 0, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string listedPath = bed_.Plug(0, Key("listed" + std::to_string(n)));
    std::vector<qx::hid::HidrawNode> scan;
    ASSERT_TRUE(qx::hid::ListHidrawNodes(scan));
    ASSERT_EQ(scan.size(), 1u);
    const qx::hid::HidrawNode listed = scan[0];
    EXPECT_EQ(listed.number, makedev(244, 0));
    if (!c.opens) bed_.Pull(0);
    std::string taker;
    if (c.vendor != 0) taker = bed_.Plug(0, Key("taker" + std::to_string(n)), c.vendor, c.product);
    ++n;

    EXPECT_EQ(qx::hid::OpenHidrawNode(listed) != nullptr, c.opens);
    // By its path, the listed key is there or not; the one that took the number opens by its own.
    EXPECT_EQ(hidraw_.Open(listedPath) != nullptr, c.opens);
    if (!taker.empty()) {
      EXPECT_NE(hidraw_.Open(taker), nullptr);
    }
    if (c.opens || !taker.empty()) bed_.Pull(0);
  }
}

TEST_F(HidrawPathTest, APulledKeyFailsItsExchangeAndComesBackUnderANewInstance) {
  const std::string first = bed_.Plug(0, Key("one"));
  CHidManager hid;
  ASSERT_EQ(hid.Open(first.c_str()), 1);
  CUKey key(&hid);
  ASSERT_EQ(key.SelectFile(0x3F00), qx::kOk);

  bed_.Pull(0);
  EXPECT_NE(key.SelectFile(0x3F00), qx::kOk);
  EXPECT_FALSE(hid.IsOpen());  // a failed report closes the transport for good
  EXPECT_EQ(hidraw_.Open(first), nullptr);

  const std::string again = bed_.Plug(0, Key("one-again"));
  EXPECT_NE(again, first);
  CHidManager hid2;
  ASSERT_EQ(hid2.Open(again.c_str()), 1);
  CUKey key2(&hid2);
  EXPECT_EQ(key2.SelectFile(0x3F00), qx::kOk);
}

// Events come after udev's rules ran; a change (the rules applied again) is an arrival, so that a key
// that could not be opened is tried again. Other devices are filtered out before they reach us.
TEST_F(HidrawPathTest, UdevEventsOfHidrawNodesBecomeBroadcasts) {
  qx::devnotify::Source::Options o;
  o.virtualBus = false;
  std::string error;
  auto source = qx::devnotify::Source::Start(o, &error);
  ASSERT_NE(source, nullptr) << error;

  std::vector<qx::devnotify::Broadcast> got;
  auto take = [&](size_t n) {
    while (got.size() < n && source->Wait(10000)) source->ReadPending(got);
    return got.size() == n;
  };
  // An input device first: if it passed the filter, it would come before the key's event.
  bed_.AddOther("input", "input7");
  const std::string key = bed_.Plug(4, Key("one"));
  ASSERT_TRUE(take(1));
  bed_.Change(4, 0666);
  ASSERT_TRUE(take(2));
  bed_.Pull(4);
  ASSERT_TRUE(take(3));
  const std::string mouse = bed_.Plug(5, Key("two"), 0x046D, 0xC52B);
  ASSERT_TRUE(take(4));

  using qx::devnotify::kDbtDeviceArrival;
  using qx::devnotify::kDbtDeviceRemoveComplete;
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {kDbtDeviceArrival, key}, {kDbtDeviceArrival, key}, {kDbtDeviceRemoveComplete, key}, {kDbtDeviceArrival, mouse}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].eventCode, expected[i].first) << i;
    EXPECT_EQ(got[i].deviceType, qx::devnotify::kDbtDevtypDeviceInterface) << i;
    EXPECT_EQ(got[i].name, expected[i].second) << i;
  }
}

// The kernel announces a removal while the device is still in sysfs; a scan made on hearing of it
// must not find the key any more, or the manager would keep a key that has gone.
TEST_F(HidrawPathTest, AKeyUdevReportedRemovedIsNotListedWhileSysfsStillShowsIt) {
  qx::devnotify::Source::Options o;
  o.virtualBus = false;
  auto source = qx::devnotify::Source::Start(o);
  ASSERT_NE(source, nullptr);
  const std::string gone = bed_.Plug(0, Key("one"));
  const std::string stays = bed_.Plug(1, Key("two"));
  std::vector<qx::devnotify::Broadcast> got;
  while (got.size() < 2 && source->Wait(10000)) source->ReadPending(got);
  ASSERT_EQ(got.size(), 2u);

  bed_.AnnounceRemoval(0);
  std::vector<qx::hid::DeviceInfo> devices;
  ASSERT_TRUE(hidraw_.Enumerate(devices));
  EXPECT_EQ(devices.size(), 2u);  // nobody has heard of the removal yet
  while (got.size() < 3 && source->Wait(10000)) source->ReadPending(got);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].eventCode, qx::devnotify::kDbtDeviceRemoveComplete);
  devices.clear();
  ASSERT_TRUE(hidraw_.Enumerate(devices));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].path, stays);
  EXPECT_EQ(hidraw_.Open(gone), nullptr);
  bed_.Pull(0);
}

// The trace lines without their level, time and process and thread ids.
std::string TraceBodies(qx::msgbus::Window& receiver) {
  std::string out;
  qx::msgbus::Message m;
  while (receiver.Receive(m, 0)) {
    std::string line(m.data.begin(), m.data.end());
    while (!line.empty() && line.back() == '\0') line.pop_back();
    size_t at = 0;
    for (int i = 0; i < 4 && at != std::string::npos; ++i) at = line.find(']', at + 1);
    out += at == std::string::npos ? line : line.substr(at + 1);
  }
  return out;
}

std::vector<std::string> KeySettingsSecretsHex() {
  const qx::KeySettings& s = qxtest::ShippedKeySettings();
  std::vector<std::string> out = {qx::ToHex(s.smKeyInput.data(), s.smKeyInput.size()),
                                  qx::ToHex(s.authKeyInput.data(), s.authKeyInput.size()),
                                  qx::ToHex(s.fileHeaderMask.data(), s.fileHeaderMask.size()),
                                  qx::ToHex(s.fileTripleDesKeyInput.data(), s.fileTripleDesKeyInput.size()),
                                  qx::ToHex(s.fileDesKey.data(), s.fileDesKey.size())};
  const auto pinKey = s.PinTransportKey();
  out.push_back(qx::ToHex(pinKey.data(), pinKey.size()));
  out.push_back(qx::ToHex(reinterpret_cast<const uint8_t*>(s.factoryPin.data()), s.factoryPin.size()));
  return out;
}

// The reports of one exchange as the hidraw backend traces them: SELECT of the key's root folder and
// its answer, byte for byte.
TEST_F(HidrawPathTest, TheWireTraceOfASelectMatchesItsFixtureAndHoldsNoSecret) {
  const std::string path = bed_.Plug(0, Key("one"));
  auto receiver = qx::msgbus::Window::Register("QXXLOG_RECV_WND", "");
  ASSERT_NE(receiver, nullptr);
  qx::ResetTraceWriterForTesting();
  ::setenv("QXUKEY_TRACE_REPORTS", "1", 1);
  CHidManager hid;
  const int opened = hid.Open(path.c_str());
  ::unsetenv("QXUKEY_TRACE_REPORTS");
  ASSERT_EQ(opened, 1);
  CUKey key(&hid);
  ASSERT_EQ(key.SelectFile(0x3F00), qx::kOk);
  const std::string trace = TraceBodies(*receiver);
  receiver.reset();
  qx::ResetTraceWriterForTesting();

  if (const char* update = std::getenv("QXUKEY_UPDATE_FIXTURES"); update && std::string(update) == "1")
    std::ofstream(kFixture) << trace;
  std::ifstream f(kFixture);
  const std::string fixture((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(trace, fixture);
  const std::vector<std::string> secrets = KeySettingsSecretsHex();
  for (size_t i = 0; i < secrets.size(); ++i)
    EXPECT_EQ(Upper(fixture).find(Upper(secrets[i])), std::string::npos) << "secret #" << i;
}

}  // namespace
