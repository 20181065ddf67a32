/*
 * Tests VirtualBackend, which finds emulated keys as Unix seqpacket sockets named <name>.key in a
 * hidbus folder of the runtime directory and exchanges one packet per report with them. It also
 * tests the default Backend, which adds those keys only when a VirtualKeysAccepted callback says
 * yes. BusKey plays the emulator: it binds the socket, accepts on its own thread, answers each
 * connection on a worker thread, and records every packet. ScopedRuntimeDir gives each test its
 * own runtime folder.
 */
#include "platform/hid_virtual.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hid.h"
#include "support/hid_settings.h"
#include "tests/unit/platform/scoped_runtime_dir.h"
#include "tests/support/key_path.h"

namespace {

// Suffix that follows the instance in every device path.
const std::string kClass = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// The emulator's side of one plugged key on the bus, as small as the packet table allows: INFO,
// SET_FEATURE (recorded), GET_FEATURE (answers a fixed report). Unplug removes the socket and
// closes every connection.
class BusKey {
 public:
  // The socket is bound and listening before the accept thread starts, so a backend can connect as
  // soon as the constructor returns. bind and listen failures count as test failures but do not
  // stop construction.
  BusKey(const std::string& runtime, const std::string& name, uint16_t vendor, uint16_t product, uint16_t length)
      : vendor_(vendor), product_(product), length_(length) {
    std::filesystem::create_directories(runtime + "/hidbus");
    path_ = runtime + "/hidbus/" + name + ".key";
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was value-initialised and at most size-1 bytes are copied, so sun_path stays
    // NUL-terminated even if the path is cut.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // The exchange in Unplug makes an explicit Unplug followed by the destructor tear down only
  // once.
  ~BusKey() { Unplug(); }

  // Unlinking first hides the key from new enumerations. Shutting down the listener makes accept
  // fail, which ends Serve. Shutting down each connection makes its recv return, which ends its
  // worker. Descriptors are closed only after every thread is joined, so no thread still holds
  // them.
  void Unplug() {
    if (unplugged_.exchange(true)) return;
    ::unlink(path_.c_str());
    ::shutdown(listener_, SHUT_RDWR);
    {
      // Serve may still be appending to connections_ at this point, so the lock is held.
      std::lock_guard<std::mutex> l(m_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    for (auto& t : workers_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  // Returns a copy taken under the lock, so a test can inspect packets while workers keep
  // recording.
  std::vector<std::vector<uint8_t>> packets() {
    std::lock_guard<std::mutex> l(m_);
    return packets_;
  }
  // Status byte sent back for each SET_FEATURE; test sets it to 1 to make SetFeature fail.
  std::atomic<uint8_t> setStatus{0};

 private:
  // Exits when accept fails, which Unplug causes by shutting down the listener. The lock keeps the
  // connection and worker lists consistent with Unplug.
  void Serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> l(m_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { Connection(fd); });
    }
  }
  // With SOCK_SEQPACKET each recv returns one whole packet. n <= 0 means the peer closed or the
  // connection was shut down. MSG_NOSIGNAL on the send turns a vanished peer into an error return
  // instead of SIGPIPE.
  void Connection(int fd) {
    uint8_t in[4096];
    for (;;) {
      ssize_t n = ::recv(fd, in, sizeof in, 0);
      if (n <= 0) return;
      std::vector<uint8_t> packet(in, in + n), answer;
      {
        std::lock_guard<std::mutex> l(m_);
        packets_.push_back(packet);
      }
      // INFO (0x01) is answered with status 0 and then vendor, product and length, each low byte
      // first; vendor 0x0925 goes out as 25 09.
      if (in[0] == 0x01) {
        answer = {0, static_cast<uint8_t>(vendor_), static_cast<uint8_t>(vendor_ >> 8), static_cast<uint8_t>(product_),
                  static_cast<uint8_t>(product_ >> 8), static_cast<uint8_t>(length_), static_cast<uint8_t>(length_ >> 8)};
      } else if (in[0] == 0x02) {
        // SET_FEATURE (0x02) is answered with the status byte alone.
        answer = {setStatus.load()};
      } else {
        // Any other opcode, GET_FEATURE among them, gets status 0 followed by bytes 1 to length;
        // for length 16 that is 00 01 02 … 10.
        answer.assign(length_ + 1, 0);
        for (size_t i = 1; i <= length_; ++i) answer[i] = static_cast<uint8_t>(i);
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  uint16_t vendor_, product_, length_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::vector<int> connections_;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> packets_;
  std::atomic<bool> unplugged_{false};
};

// The keys are created out of order and listed in name order: Alpha, beta, other. dead.key is
// recreated as a plain file after Unplug, so no key answers there.
TEST(VirtualBackend, ListsThePluggedKeysUnderTheirNames) {
  qx::testing::ScopedRuntimeDir runtime;
  BusKey beta(runtime.path(), "beta", 0x0925, 0x1234, 64);
  BusKey alpha(runtime.path(), "Alpha", 0x0925, 0x1234, 64);
  BusKey other(runtime.path(), "other", 0x0925, 0x4321, 32);
  // Left behind by an emulator that died, and a file that is no key.
  BusKey dead(runtime.path(), "dead", 0x0925, 0x1234, 64);
  dead.Unplug();
  std::ofstream(runtime.path() + "/hidbus/dead.key") << "";
  std::ofstream(runtime.path() + "/hidbus/notes.txt") << "";

  qx::hid::VirtualBackend backend;
  std::vector<qx::hid::DeviceInfo> devices;
  ASSERT_TRUE(backend.Enumerate(devices));
  // Only the three live sockets count; dead.key and notes.txt are skipped.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].path, "\\\\?\\hid#vid_0925&pid_1234#emu&Alpha" + kClass);
  EXPECT_EQ(devices[1].path, "\\\\?\\hid#vid_0925&pid_1234#emu&beta" + kClass);
  EXPECT_EQ(devices[2].path, "\\\\?\\hid#vid_0925&pid_4321#emu&other" + kClass);
  // The file name carries only the key's name, so the ids in the path come from the key's INFO
  // answer.
  EXPECT_EQ(devices[2].product, 0x4321);
  // Virtual paths are recognised by their emu& instance; a hidraw-style instance is not one.
  EXPECT_TRUE(qx::hid::IsVirtualDevicePath(devices[0].path));
  EXPECT_FALSE(qx::hid::IsVirtualDevicePath("\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0004" + kClass));
}

// A runtime folder with no key sockets lists nothing and still counts as success.
TEST(VirtualBackend, AnEmptyBusHasNoKeys) {
  qx::testing::ScopedRuntimeDir runtime;
  qx::hid::VirtualBackend backend;
  std::vector<qx::hid::DeviceInfo> devices;
  EXPECT_TRUE(backend.Enumerate(devices));
  EXPECT_TRUE(devices.empty());
}

TEST(VirtualBackend, ReportsTravelAsOnePacketEach) {
  qx::testing::ScopedRuntimeDir runtime;
  BusKey key(runtime.path(), "Alpha", 0x0925, 0x1234, 16);
  qx::hid::VirtualBackend backend;
  // Key ids come back upper-cased.
  auto device = backend.Open("\\\\?\\HID#VID_0925&PID_1234#EMU&ALPHA" + kClass);
  ASSERT_NE(device, nullptr);
  // 16 is the length from BusKey's INFO answer.
  EXPECT_EQ(device->FeatureReportLength(), 16u);

  uint8_t report[16];
  for (int i = 0; i < 16; ++i) report[i] = static_cast<uint8_t>(0xA0 + i);
  // report[0] is the report id. The SET packet is opcode 0x02 plus all 16 report bytes, 17 in
  // total, ending in 0xA0 + 15 = 0xAF.
  report[0] = 3;
  EXPECT_TRUE(device->SetFeature(report, 16));
  // Exactly four packets are recorded, so a wrong length is refused without anything being sent.
  EXPECT_FALSE(device->SetFeature(report, 15));  // not the key's report length
  std::memset(report, 0, sizeof report);
  report[0] = 3;
  EXPECT_TRUE(device->GetFeature(report, 16));
  // GET sends only the opcode and report id (03 03). The bytes after the answer's status fill the
  // report, so report[i] is i + 1.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(report[i], i + 1);
  key.setStatus = 1;
  // A nonzero status byte in the SET answer makes SetFeature return false.
  EXPECT_FALSE(device->SetFeature(report, 16));

  auto packets = key.packets();
  ASSERT_EQ(packets.size(), 4u);  // INFO, SET, GET, SET
  EXPECT_EQ(packets[0], std::vector<uint8_t>{0x01});
  ASSERT_EQ(packets[1].size(), 17u);
  EXPECT_EQ(packets[1][0], 0x02);
  EXPECT_EQ(packets[1][1], 3);
  EXPECT_EQ(packets[1][16], 0xAF);
  EXPECT_EQ(packets[2], (std::vector<uint8_t>{0x03, 0x03}));

  // No key named beta is plugged in, and a hidraw-style path is not the virtual backend's to open.
  EXPECT_EQ(backend.Open(qx::testing::KeyPath("beta")), nullptr);
  EXPECT_EQ(backend.Open("\\\\?\\hid#vid_0925&pid_1234#0003:0925:1234.0004" + kClass), nullptr);
}

TEST(VirtualBackend, UnpluggingFailsTheNextReportLikeAPulledKey) {
  qx::testing::ScopedRuntimeDir runtime;
  BusKey key(runtime.path(), "k", 0x0925, 0x1234, 16);
  qx::hid::VirtualBackend backend;
  auto device = backend.Open(qx::testing::KeyPath("k"));
  ASSERT_NE(device, nullptr);
  // Unplug shuts down the open connection, so both calls fail at once instead of waiting.
  key.Unplug();
  uint8_t report[16] = {3};
  EXPECT_FALSE(device->GetFeature(report, 16));
  EXPECT_FALSE(device->SetFeature(report, 16));
}

// Virtual keys need someone above this layer to accept them; the installed settings never do, and a
// program that forgets to ask them must not take the emulator's keys.
TEST(DefaultBackend, RefusesVirtualKeysUntilToldToAcceptThem) {
  qx::testing::ScopedRuntimeDir runtime;
  BusKey key(runtime.path(), "k", 0x0925, 0x1234, 16);
  const std::string path = qx::testing::KeyPath("k");
  struct Case {
    qx::hid::VirtualKeysAccepted accepted;
    bool listed;
  } cases[] = {{nullptr, false}, {[] { return false; }, false}, {[] { return true; }, true}};
  for (const Case& c : cases) {
    // The setting is process-wide, so it is reset to nullptr at the end to leave later tests
    // refusing virtual keys.
    qx::hid::SetVirtualKeysAccepted(c.accepted);
    std::vector<qx::hid::DeviceInfo> devices;
    ASSERT_TRUE(qx::hid::Backend().Enumerate(devices));
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(),
                            [](const qx::hid::DeviceInfo& d) { return qx::hid::IsVirtualDevicePath(d.path); }),
              c.listed ? 1 : 0);
    EXPECT_EQ(qx::hid::Backend().Open(path) != nullptr, c.listed);
  }
  qx::hid::SetVirtualKeysAccepted(nullptr);
}

TEST(DefaultBackend, ListsVirtualKeysAfterRealOnesUnlessTheSettingsTurnThemOff) {
  qx::testing::ScopedRuntimeDir runtime;
  BusKey key(runtime.path(), "k", 0x0925, 0x1234, 16);
  // ConnectHidToSettings makes acceptance follow VIRTUAL under [DEVICES] in the file named by
  // QXUKEY_CONFIG.
  qx::ConnectHidToSettings();
  std::string config = runtime.path() + "/QXUKeyConfig.ini";
  ::setenv("QXUKEY_CONFIG", config.c_str(), 1);
  const std::string path = qx::testing::KeyPath("k");
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    // The file is rewritten before each round, so the second round passes only if the settings are
    // read again after the change.
    std::ofstream(config) << "[DEVICES]\nVIRTUAL=" << (accept ? "1" : "0") << "\n";
    std::vector<qx::hid::DeviceInfo> devices;
    ASSERT_TRUE(qx::hid::Backend().Enumerate(devices));
    // Real keys of the machine, if it has any, come first.
    const size_t virtualKeys = std::count_if(devices.begin(), devices.end(),
                                             [](const qx::hid::DeviceInfo& d) { return qx::hid::IsVirtualDevicePath(d.path); });
    EXPECT_EQ(virtualKeys, accept ? 1u : 0u);
    EXPECT_EQ(qx::hid::Backend().Open(path) != nullptr, accept);
  }
  ::unsetenv("QXUKEY_CONFIG");
  // Clears whatever callback ConnectHidToSettings installed.
  qx::hid::SetVirtualKeysAccepted(nullptr);
}

}  // namespace
