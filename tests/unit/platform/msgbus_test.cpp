#include "platform/msgbus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/msgbus_wire.h"
#include "tests/unit/platform/scoped_runtime_dir.h"

namespace fs = std::filesystem;
namespace mb = qx::msgbus;

namespace {

std::vector<uint8_t> Pattern(size_t len, uint32_t seed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7) ^ (seed >> 3));
  return v;
}

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
  return n;
}

// A second process that registers a window and dies without unregistering it.
void RegisterInChildAndDie(const std::string& title, const std::string& cls) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto w = mb::Window::Register(title, cls);
    ::_exit(w ? 0 : 1);  // no destructor: the files stay behind like after a crash
  }
  ASSERT_EQ(qx::testing::WaitChild(pid), 0);
}

TEST(MsgbusWire, EncodedMessagesParseBackUnchanged) {
  struct Case {
    uint32_t id;
    uint64_t w, l;
    size_t len;
  } cases[] = {{mb::kWmCopyData, 0, 0, 0},
               {mb::kWmCopyData, 9, 0xFFFFFFFFFFFFFFFFull, 1},
               {mb::kWmCopyData, 1, 0x1122334455667788ull, mb::kMaxCopyData},
               {mb::kWmUser + 6, 0x8000000000000001ull, 42, 0}};
  for (const Case& c : cases) {
    auto data = Pattern(c.len, c.id);
    std::vector<uint8_t> d;
    ASSERT_TRUE(mb::EncodeDatagram(c.id, c.w, c.l, data.data(), c.len, d));
    ASSERT_EQ(d.size(), mb::kWireHeaderSize + c.len);
    mb::Message m;
    ASSERT_EQ(mb::ParseDatagram(d.data(), d.size(), m), mb::WireError::kOk);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.wParam, c.w);
    EXPECT_EQ(m.lParam, c.l);
    EXPECT_EQ(m.data, data);
  }
}

TEST(MsgbusWire, HeaderIsLittleEndianAtFixedOffsets) {
  const uint8_t payload[] = {0xAA, 0xBB};
  std::vector<uint8_t> d;
  ASSERT_TRUE(mb::EncodeDatagram(mb::kWmCopyData, 0x0102030405060708ull, 0x1112131415161718ull, payload, 2, d));
  const std::vector<uint8_t> expected = {'Q', 'X', 'W', 'M', 1, 0, 0, 0, 0x4A, 0, 0, 0, 2, 0, 0, 0,
                                         8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                                         0xAA, 0xBB};
  EXPECT_EQ(d, expected);
}

TEST(MsgbusWire, MalformedDatagramsAreRefused) {
  std::vector<uint8_t> good;
  const uint8_t payload[4] = {1, 2, 3, 4};
  ASSERT_TRUE(mb::EncodeDatagram(mb::kWmCopyData, 0, 0, payload, 4, good));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    mb::WireError expected;
  } cases[] = {
      {"empty", [](auto& d) { d.clear(); }, mb::WireError::kShort},
      {"header cut", [](auto& d) { d.resize(mb::kWireHeaderSize - 1); }, mb::WireError::kShort},
      {"magic", [](auto& d) { d[0] ^= 1; }, mb::WireError::kBadMagic},
      {"version", [](auto& d) { d[4] = 2; }, mb::WireError::kBadVersion},
      {"reserved", [](auto& d) { d[7] = 1; }, mb::WireError::kBadReserved},
      {"data longer than said", [](auto& d) { d.push_back(0); }, mb::WireError::kLengthMismatch},
      {"data shorter than said", [](auto& d) { d.pop_back(); }, mb::WireError::kLengthMismatch},
      {"length over the limit", [](auto& d) { d[14] = 0x01; }, mb::WireError::kTooLarge},
      {"length wraps", [](auto& d) { d[12] = d[13] = d[14] = d[15] = 0xFF; }, mb::WireError::kTooLarge},
      {"data on a posted message", [](auto& d) { d[8] = 0x00; d[9] = 0x04; }, mb::WireError::kDataNotAllowed},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = good;
    c.spoil(d);
    mb::Message m;
    EXPECT_EQ(mb::ParseDatagram(d.data(), d.size(), m), c.expected) << c.what;
  }
}

TEST(MsgbusWire, EncoderRefusesWhatTheParserWouldRefuse) {
  std::vector<uint8_t> big(mb::kMaxCopyData + 1), d;
  EXPECT_FALSE(mb::EncodeDatagram(mb::kWmCopyData, 0, 0, big.data(), big.size(), d));
  EXPECT_FALSE(mb::EncodeDatagram(mb::kWmUser, 0, 0, big.data(), 1, d));
  EXPECT_TRUE(d.empty());
}

class MsgbusTest : public ::testing::Test {
 protected:
  qx::testing::ScopedRuntimeDir runtime_;
  std::string WndDir() const { return runtime_.path() + "/wnd"; }
};

TEST_F(MsgbusTest, WindowIsFoundByTitleByClassOrByBoth) {
  const std::string names[] = {
      "TAVO_QXUKEY_HOST_WINDOW",
      "\xe5\xaf\x86\xe9\x92\xa5\xe7\xae\xa1\xe7\x90\x86",  // CJK in UTF-8
      "\xc3\xdc\xd4\xbf",                                  // GBK bytes
      "..\\..\\evil",
      "../../etc/passwd",
      "a/b/c",
      std::string("nul\0inside", 10),
      std::string(3000, 'x'),
  };
  for (const std::string& title : names) {
    const std::string cls = "cls:" + title;
    std::string error;
    auto w = mb::Window::Register(title, cls, &error);
    ASSERT_NE(w, nullptr) << error;
    EXPECT_EQ(mb::FindWindow("", title), w->address());
    EXPECT_EQ(mb::FindWindow(cls, ""), w->address());
    EXPECT_EQ(mb::FindWindow(cls, title), w->address());
    EXPECT_EQ(mb::FindWindow(cls, title + "x"), "");
    EXPECT_EQ(mb::FindWindow("other", title), "");
    // The names never became paths: everything stays flat in the window folder.
    for (auto& e : fs::recursive_directory_iterator(runtime_.path()))
      EXPECT_EQ(e.path().parent_path().string(), e.is_directory() ? runtime_.path() : WndDir());
  }
  EXPECT_EQ(mb::FindWindow("", "TAVO_QXUKEY_HOST_WINDOW"), "");  // unregistered with its window
  EXPECT_EQ(CountFiles(WndDir()), 0u);
}

TEST_F(MsgbusTest, RegistrationNeedsANameOfBoundedSize) {
  EXPECT_EQ(mb::Window::Register("", ""), nullptr);
  EXPECT_EQ(mb::Window::Register(std::string(5000, 't'), ""), nullptr);
}

TEST_F(MsgbusTest, PostedMessageAndCopyDataArriveWithTheirFieldsAndSender) {
  auto w = mb::Window::Register("T", "");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(mb::PostMessage(w->address(), mb::kWmUser + 6, 7, 8), mb::SendResult::kSent);
  auto big = Pattern(mb::kMaxCopyData, 5);
  ASSERT_EQ(mb::SendCopyData(w->address(), 9, 0x1234, big.data(), big.size()), mb::SendResult::kSent);
  mb::Message m;
  ASSERT_TRUE(w->Receive(m, 5000));
  EXPECT_EQ(m.id, mb::kWmUser + 6);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(m.lParam, 8u);
  EXPECT_TRUE(m.data.empty());
  EXPECT_EQ(m.senderPid, ::getpid());
  EXPECT_EQ(m.senderUid, ::geteuid());
  ASSERT_TRUE(w->Receive(m, 5000));
  EXPECT_EQ(m.id, mb::kWmCopyData);
  EXPECT_EQ(m.wParam, 9u);
  EXPECT_EQ(m.lParam, 0x1234u);
  EXPECT_EQ(m.data, big);
  EXPECT_FALSE(w->Receive(m, 0));
}

TEST_F(MsgbusTest, OversizedCopyDataIsRefusedNotCut) {
  auto w = mb::Window::Register("T", "");
  ASSERT_NE(w, nullptr);
  std::vector<uint8_t> big(mb::kMaxCopyData + 1, 0x5A);
  EXPECT_EQ(mb::SendCopyData(w->address(), 0, 0, big.data(), big.size()), mb::SendResult::kTooLarge);
  mb::Message m;
  EXPECT_FALSE(w->Receive(m, 0));
}

TEST_F(MsgbusTest, ABurstFromAnotherProcessArrivesCompleteAndInOrder) {
  constexpr uint32_t kCount = 1000;
  auto w = mb::Window::Register("burst", "burst-class");
  ASSERT_NE(w, nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    mb::WindowRef to = mb::FindWindow("burst-class", "burst");
    int failures = to.empty() ? 100 : 0;
    for (uint32_t i = 0; i < kCount && failures == 0; ++i) {
      auto data = Pattern(i % 7 == 0 ? 3000 + i : i % 300, i);
      if (mb::SendCopyData(to, i, i * 3, data.data(), data.size()) != mb::SendResult::kSent) ++failures;
    }
    ::_exit(failures);
  }
  uint32_t next = 0;
  mb::Message m;
  while (next < kCount && w->Receive(m, 10000)) {
    ASSERT_EQ(m.wParam, next);
    ASSERT_EQ(m.lParam, next * 3);
    ASSERT_EQ(m.data, Pattern(next % 7 == 0 ? 3000 + next : next % 300, next));
    ASSERT_EQ(m.senderPid, pid);
    ++next;
  }
  EXPECT_EQ(next, kCount);
  EXPECT_EQ(qx::testing::WaitChild(pid), 0);
}

TEST_F(MsgbusTest, MessagesOfAnotherUserAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  auto w = mb::Window::Register("T", "");
  ASSERT_NE(w, nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The folder is closed to other users, so connect first, then become one.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, w->address().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    std::vector<uint8_t> d;
    const char evil[] = "from nobody";
    mb::EncodeDatagram(mb::kWmCopyData, 1, 1, evil, sizeof evil, d);
    ::_exit(::send(fd, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size()) ? 0 : 4);
  }
  ASSERT_EQ(qx::testing::WaitChild(pid), 0);
  const char own[] = "own user";
  ASSERT_EQ(mb::SendCopyData(w->address(), 2, 2, own, sizeof own), mb::SendResult::kSent);
  mb::Message m;
  ASSERT_TRUE(w->Receive(m, 5000));
  EXPECT_EQ(m.wParam, 2u);
  EXPECT_FALSE(w->Receive(m, 0));
}

TEST_F(MsgbusTest, StaleEndpointsOfDeadProcessesAreRemoved) {
  RegisterInChildAndDie("T", "C");
  ASSERT_EQ(CountFiles(WndDir()), 2u);  // socket and record left behind
  // Registering the same names replaces the dead window.
  auto w = mb::Window::Register("T", "C");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(CountFiles(WndDir()), 2u);
  EXPECT_EQ(mb::FindWindow("C", "T"), w->address());
  w.reset();
  // A lookup finds no dead window and clears it away.
  RegisterInChildAndDie("T", "");
  EXPECT_EQ(mb::FindWindow("", "T"), "");
  EXPECT_EQ(CountFiles(WndDir()), 0u);
}

TEST_F(MsgbusTest, SendToADeadWindowReportsNoWindowWithoutWaiting) {
  mb::SetSendTimeoutMs(600000);  // a wait would hang the test instead of passing
  auto w = mb::Window::Register("T", "");
  ASSERT_NE(w, nullptr);
  mb::WindowRef to = w->address();
  const char data[] = "x";
  ASSERT_EQ(mb::SendCopyData(to, 0, 0, data, 1), mb::SendResult::kSent);  // the connection is kept
  w.reset();
  EXPECT_EQ(mb::SendCopyData(to, 0, 0, data, 1), mb::SendResult::kNoWindow);
  EXPECT_EQ(mb::PostMessage(to, mb::kWmUser, 0, 0), mb::SendResult::kNoWindow);
  EXPECT_EQ(mb::PostMessage("", mb::kWmUser, 0, 0), mb::SendResult::kNoWindow);
  mb::SetSendTimeoutMs(mb::kDefaultSendTimeoutMs);
}

TEST_F(MsgbusTest, SendToAStuckWindowGivesUpInsteadOfBlocking) {
  mb::SetSendTimeoutMs(20);
  auto w = mb::Window::Register("T", "");
  ASSERT_NE(w, nullptr);
  auto data = Pattern(mb::kMaxCopyData, 1);
  mb::SendResult r = mb::SendResult::kSent;
  int sent = 0;
  for (; sent < 100000 && r == mb::SendResult::kSent; ++sent)
    r = mb::SendCopyData(w->address(), 0, 0, data.data(), data.size());
  EXPECT_EQ(r, mb::SendResult::kFailed);
  mb::SetSendTimeoutMs(mb::kDefaultSendTimeoutMs);
  // Whatever was accepted is still delivered whole.
  mb::Message m;
  ASSERT_TRUE(w->Receive(m, 0));
  EXPECT_EQ(m.data, data);
}

TEST_F(MsgbusTest, ThreadHandlesMessagesUntilTheWindowIsDestroyed) {
  auto w = mb::Window::Register("T", "");
  ASSERT_NE(w, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> seen;
  w->StartThread([&](const mb::Message& m) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(m.wParam);
    cv.notify_all();
  });
  for (uint64_t i = 0; i < 50; ++i) ASSERT_EQ(mb::PostMessage(w->address(), mb::kWmUser, i, 0), mb::SendResult::kSent);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return seen.size() == 50; });
  }
  for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  w.reset();  // stops and joins the thread
  EXPECT_TRUE(mb::FindWindow("", "T").empty());
}

TEST_F(MsgbusTest, HandlerMayDestroyItsOwnWindow) {
  std::unique_ptr<mb::Window> w = mb::Window::Register("T", "");
  ASSERT_NE(w, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  mb::WindowRef to = w->address();
  w->StartThread([&](const mb::Message&) {
    w.reset();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  ASSERT_EQ(mb::PostMessage(to, mb::kWmQuit, 0, 0), mb::SendResult::kSent);
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  EXPECT_EQ(w, nullptr);
}

}  // namespace
