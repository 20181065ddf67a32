/*
 * These tests drive CHidManager over a FakeKey that is reached through a FakeBackend. The fixture
 * opens the key in SetUp with a FakeClock attached, so the key can record how long the manager
 * slept before polling. OpenKey gives a fresh key and manager to each table case that may close
 * the key. The tests cover how SendRcvCmd cuts an A1-framed command into feature reports and
 * checks answer frames, that a failed report closes the key, the settle and busy-poll delays,
 * Close from another thread, the exclusion of two threads, Open's refusals, and one trace line.
 */
#include "transport/hid_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/msgbus.h"
#include "support/trace.h"
#include "tests/unit/platform/scoped_runtime_dir.h"
#include "tests/support/fake_key.h"

using qx::ByteBuffer;
using qx::testing::AnswerFrame;
using qx::testing::FakeBackend;
using qx::testing::FakeKey;
using qx::testing::kKeyPath;

namespace {

using qx::testing::Hex;
using qx::testing::Pattern;

// A key of its own, already opened by a manager of its own.
struct OpenKey {
  // The body runs after every member is built, so scoped has already installed the backend when
  // Open looks up the path. Open returns 1 on success.
  OpenKey() {
    backend.Add(kKeyPath, key);
    opened = hid.Open(kKeyPath.c_str()) == 1;
  }
  std::shared_ptr<FakeKey> key = std::make_shared<FakeKey>(64);
  FakeBackend backend;
  // Declared after backend so that it is destroyed first and restores the previous backend while
  // backend still exists.
  qx::testing::ScopedBackend scoped{&backend};
  CHidManager hid;
  bool opened = false;
};

class HidManagerTest : public ::testing::Test {
 protected:
  // The key is added here, and SetUp then attaches the clock and opens the key, so every TEST_F
  // starts with an open key.
  explicit HidManagerTest(size_t reportLength = 64) : key_(std::make_shared<FakeKey>(reportLength)) {
    backend_.Add(kKeyPath, key_);
  }
  void SetUp() override {
    key_->UseClock(&clock_);
    ASSERT_EQ(hid_.Open(kKeyPath.c_str()), 1);
  }

  qx::FakeClock clock_;
  // Member order matters: each scoped installer follows the object it installs, and hid_ comes
  // last so that it is destroyed before the key, backend and clock.
  qx::ScopedClock scopedClock_{&clock_};
  FakeBackend backend_;
  qx::testing::ScopedBackend scopedBackend_{&backend_};
  std::shared_ptr<FakeKey> key_;
  CHidManager hid_;
};

TEST_F(HidManagerTest, FramesAreCutIntoReportsOfThePayloadCapacity) {
  const size_t c = key_->payloadCapacity();  // 55
  // frame is the command length plus the three header bytes. Each pair gives the bytes still to
  // send, counting this report, and this report's payload. For example, 256 = 4×55 + 36 gives five
  // reports, the last carrying 36 bytes.
  struct Case {
    size_t frame;
    std::vector<std::pair<size_t, size_t>> remainingAndPayload;
  } cases[] = {
      {4, {{4, 4}}},
      {c, {{c, c}}},
      {c + 1, {{c + 1, c}, {1, 1}}},
      {2 * c, {{2 * c, c}, {c, c}}},
      {256, {{256, c}, {256 - c, c}, {256 - 2 * c, c}, {256 - 3 * c, c}, {256 - 4 * c, 256 - 4 * c}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.frame);
    size_t before = key_->reports().size();
    // The command is sized so the whole frame has tc.frame bytes, and the seed differs per case so
    // a report reused from an earlier case would not match.
    ByteBuffer command = Pattern(tc.frame - 3, static_cast<uint8_t>(tc.frame));
    key_->Respond([](const ByteBuffer&) { return qx::testing::KeyAnswer{{}, 0x9000, 0}; });
    ByteBuffer answer;
    uint16_t sw = 0;
    ASSERT_EQ(hid_.SendRcvCmd(command, answer, sw), 1);

    // The expected frame is the A1 tag, the big-endian command length, then the command.
    ByteBuffer frame(3 + command.size());
    frame[0] = 0xA1;
    frame[1] = static_cast<uint8_t>(command.size() >> 8);
    frame[2] = static_cast<uint8_t>(command.size());
    std::copy(command.begin(), command.end(), frame.begin() + 3);
    auto reports = key_->reports();
    ASSERT_EQ(reports.size() - before, tc.remainingAndPayload.size());
    size_t offset = 0;
    for (size_t i = 0; i < tc.remainingAndPayload.size(); ++i) {
      const ByteBuffer& r = reports[before + i];
      auto [remaining, payload] = tc.remainingAndPayload[i];
      ASSERT_EQ(r.size(), 64u);
      // Header layout: report id 3, a more-follows flag, 0x0C, the remaining count and the payload
      // count big-endian, a zero byte, then the payload from byte 8 with zero padding after it.
      EXPECT_EQ(r[0], 3);
      EXPECT_EQ(r[1], i + 1 < tc.remainingAndPayload.size() ? 1 : 0);
      EXPECT_EQ(r[2], 0x0C);
      EXPECT_EQ(size_t(r[3]) << 8 | r[4], remaining);
      EXPECT_EQ(size_t(r[5]) << 8 | r[6], payload);
      EXPECT_EQ(r[7], 0);
      EXPECT_EQ(ByteBuffer(r.begin() + 8, r.begin() + 8 + payload),
                ByteBuffer(frame.begin() + offset, frame.begin() + offset + payload));
      for (size_t k = 8 + payload; k < r.size(); ++k) ASSERT_EQ(r[k], 0) << "byte " << k;
      offset += payload;
    }
    EXPECT_EQ(key_->commands().back(), command);
  }
}

TEST_F(HidManagerTest, ACommandLongerThan253BytesIsRefusedAndClosesTheKey) {
  // A 254-byte command is refused before any report is written, the key is closed, and answer and
  // sw stay as they were. Afterwards even a valid command fails without writing.
  ByteBuffer answer = Hex("AA"), good = Hex("00A40000023F00");
  uint16_t sw = 0x1234;
  EXPECT_EQ(hid_.SendRcvCmd(Pattern(254), answer, sw), 0);
  EXPECT_TRUE(key_->reports().empty());
  EXPECT_FALSE(hid_.IsOpen());
  EXPECT_EQ(answer, Hex("AA"));
  EXPECT_EQ(sw, 0x1234);
  EXPECT_EQ(hid_.SendRcvCmd(good, answer, sw), 0);
  EXPECT_TRUE(key_->reports().empty());
}

TEST_F(HidManagerTest, AnEmptyCommandIsRefusedWithoutClosing) {
  ByteBuffer answer;
  uint16_t sw = 0;
  // An empty command fails too, but unlike an oversized one it leaves the key open.
  EXPECT_EQ(hid_.SendRcvCmd({}, answer, sw), 0);
  EXPECT_TRUE(key_->reports().empty());
  EXPECT_TRUE(hid_.IsOpen());
}

// Answer reports as they come from the key, and what the exchange makes of them.
struct AnswerCase {
  const char* name;
  // Called from inside the responder, so the reports are queued only once the command has arrived.
  // staysOpen tells whether the manager still holds the key afterwards.
  std::function<void(FakeKey&)> queue;
  bool ok;
  ByteBuffer data;
  uint16_t sw;
  bool staysOpen;
};

// Only the header bytes the manager reads are set: the more-follows flag at 0 and the payload
// length at 1, with the payload at 8. QueueReport pads the result to the report length.
ByteBuffer Report(uint8_t last, uint8_t length, const ByteBuffer& payload) {
  ByteBuffer r(8 + payload.size(), 0);
  r[0] = last;
  r[1] = length;
  std::copy(payload.begin(), payload.end(), r.begin() + 8);
  return r;
}

TEST_F(HidManagerTest, AnswerFramesAreCheckedBeforeTheirDataIsDelivered) {
  const ByteBuffer data70 = Pattern(70);
  ByteBuffer long70 = AnswerFrame(data70, 0x6A82);  // 76 bytes
  // As AnswerFrame shows, L is the data length plus 3, so L below 3, an L that does not fit the
  // bytes that arrived, and a frame over 1024 bytes all fail. 1018 data bytes + 6 = 1024 passes,
  // while 1019 gives 1025 and also closes the key.
  const AnswerCase cases[] = {
      {"no data, only a status word", [](FakeKey& k) { k.QueueFrame(AnswerFrame({}, 0x9000)); }, true, {}, 0x9000,
       true},
      {"data over several short reports",
       [&](FakeKey& k) { k.QueueFrame(AnswerFrame(data70, 0x6A82), 10); }, true, data70, 0x6A82, true},
      {"a length byte above the capacity counts as the capacity",
       [&](FakeKey& k) {
         // The first report claims 200 bytes but is read as the 55-byte capacity. The second
         // carries the other 21, and 55 + 21 = 76, the whole frame.
         k.QueueReport(Report(1, 200, ByteBuffer(long70.begin(), long70.begin() + 55)));
         k.QueueReport(Report(0, 21, ByteBuffer(long70.begin() + 55, long70.end())));
       },
       true, data70, 0x6A82, true},
      {"empty reports in between add nothing",
       [](FakeKey& k) {
         // A report with the more-follows flag set and no payload comes before the real frame.
         k.QueueReport(Report(1, 0, {}));
         k.QueueFrame(AnswerFrame(Hex("0102"), 0x9000));
       },
       true, Hex("0102"), 0x9000, true},
      {"L of 0", [](FakeKey& k) { k.QueueReport(Report(0, 6, Hex("000000900000"))); }, false, {}, 0, true},
      {"L of 1", [](FakeKey& k) { k.QueueReport(Report(0, 6, Hex("000001900000"))); }, false, {}, 0, true},
      {"L of 2", [](FakeKey& k) { k.QueueReport(Report(0, 6, Hex("000002900000"))); }, false, {}, 0, true},
      {"L reaching into the status word",
       [](FakeKey& k) { k.QueueReport(Report(0, 8, Hex("0000060102039000"))); }, false, {}, 0, true},
      {"L beyond what arrived", [](FakeKey& k) { k.QueueReport(Report(0, 6, Hex("0003F0900000"))); }, false, {},
       0, true},
      {"an answer of exactly 1024 bytes",
       [](FakeKey& k) { k.QueueFrame(AnswerFrame(Pattern(1018), 0x9000)); }, true, Pattern(1018), 0x9000, true},
      {"an answer of 1025 bytes is a failed read",
       [](FakeKey& k) { k.QueueFrame(AnswerFrame(Pattern(1019), 0x9000)); }, false, {}, 0, false},
  };
  for (const AnswerCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenKey open;
    ASSERT_TRUE(open.opened);
    auto& key = open.key;
    CHidManager& hid = open.hid;
    // Manual tells FakeKey not to queue an answer of its own, so only the case's reports are read.
    key->Respond([&](const ByteBuffer&) {
      tc.queue(*key);
      return qx::testing::Manual();
    });
    // The preset values show that a failed exchange leaves both outputs untouched.
    ByteBuffer answer = Hex("EE");
    uint16_t sw = 0x1111;
    EXPECT_EQ(hid.SendRcvCmd(Hex("0084000008"), answer, sw), tc.ok ? 1 : 0);
    if (tc.ok) {
      EXPECT_EQ(answer, tc.data);
      EXPECT_EQ(sw, tc.sw);
    } else {
      EXPECT_EQ(answer, Hex("EE"));
      EXPECT_EQ(sw, 0x1111);
    }
    EXPECT_EQ(hid.IsOpen(), tc.staysOpen);
  }
}

TEST_F(HidManagerTest, AFailedReportClosesTheKeyForEveryLaterExchange) {
  for (bool failWrite : {true, false}) {
    SCOPED_TRACE(failWrite ? "write" : "read");
    OpenKey open;
    ASSERT_TRUE(open.opened);
    auto& key = open.key;
    CHidManager& hid = open.hid;
    (failWrite ? key->FailWrites(true) : key->FailReads(true));
    ByteBuffer answer = Hex("EE");
    uint16_t sw = 0x1111;
    EXPECT_EQ(hid.SendRcvCmd(Hex("0084000008"), answer, sw), 0);
    EXPECT_EQ(answer, Hex("EE"));
    EXPECT_EQ(sw, 0x1111);
    EXPECT_FALSE(hid.IsOpen());
    key->FailWrites(false);
    key->FailReads(false);
    // With the failures cleared, a closed manager must neither write a report nor poll for one.
    size_t reports = key->reports().size(), reads = key->reads();
    EXPECT_EQ(hid.SendRcvCmd(Hex("0084000008"), answer, sw), 0);
    EXPECT_EQ(key->reports().size(), reports);
    EXPECT_EQ(key->reads(), reads);
  }
}

// The cases share one manager and run in order: the third relies on the second having used up its
// armed delay. The default settle time is 20 ms, each busy report costs 80 ms, so three busy
// reports give 20 + 3×80 = 260 ms, and a split answer adds no sleep between its reports.
TEST_F(HidManagerTest, SettleDelayIsOneShotAndBusyPollsWait80MsEach) {
  struct Case {
    const char* name;
    std::function<int(CHidManager&, ByteBuffer&, uint16_t&)> send;
    int busy;
    size_t perReport;
    uint64_t settle;
    uint64_t total;
  };
  const ByteBuffer cmd = Hex("00A40000023F00");
  const Case cases[] = {
      {"default", [&](CHidManager& h, ByteBuffer& a, uint16_t& s) { return h.SendRcvCmd(cmd, a, s); }, 0, 0, 20, 20},
      {"armed 2 ms",
       [&](CHidManager& h, ByteBuffer& a, uint16_t& s) {
         h.SetSettleDelay(2);
         return h.SendRcvCmd(cmd, a, s);
       },
       0, 0, 2, 2},
      {"the armed delay was used up", [&](CHidManager& h, ByteBuffer& a, uint16_t& s) { return h.SendRcvCmd(cmd, a, s); },
       0, 0, 20, 20},
      {"given with the exchange",
       [&](CHidManager& h, ByteBuffer& a, uint16_t& s) { return h.SendRcvCmd(cmd, a, s, 200); }, 0, 0, 200, 200},
      {"three busy polls", [&](CHidManager& h, ByteBuffer& a, uint16_t& s) { return h.SendRcvCmd(cmd, a, s); }, 3, 0,
       20, 20 + 3 * 80},
      {"a customer slow at the keypad",
       [&](CHidManager& h, ByteBuffer& a, uint16_t& s) { return h.SendRcvCmd(cmd, a, s); }, 5000, 0, 20,
       20 + 5000 * 80},
      {"no wait between the reports of one answer",
       [&](CHidManager& h, ByteBuffer& a, uint16_t& s) { return h.SendRcvCmd(cmd, a, s); }, 0, 3, 20, 20},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t perReport = tc.perReport;
    int busy = tc.busy;
    // With perReport set, the answer is split into 3-byte reports and queued by hand. Otherwise
    // FakeKey queues it with the given busy reports ahead of it.
    key_->Respond([&](const ByteBuffer&) {
      if (perReport) {
        key_->QueueFrame(AnswerFrame(Pattern(30), 0x9000), perReport, busy);
        return qx::testing::Manual();
      }
      return qx::testing::KeyAnswer{Pattern(30), 0x9000, busy};
    });
    uint64_t before = clock_.totalSleptMs();
    ByteBuffer answer;
    uint16_t sw = 0;
    ASSERT_EQ(tc.send(hid_, answer, sw), 1);
    EXPECT_EQ(answer, Pattern(30));
    // FakeKey records this value from the clock, between the command's last report and the first
    // poll.
    EXPECT_EQ(key_->settleDelays().back(), tc.settle);
    EXPECT_EQ(clock_.totalSleptMs() - before, tc.total);
  }
}

// Sleeps of several threads at once, without waiting.
class CountingClock : public qx::IClock {
 public:
  uint64_t NowMs() override { return now_.load(); }
  // Time only advances and nothing blocks. The atomic counter lets both threads in the tests below
  // sleep at once.
  void SleepMs(uint32_t ms) override { now_ += ms; }

 private:
  std::atomic<uint64_t> now_{0};
};

TEST_F(HidManagerTest, CloseEndsAnExchangeThatIsWaitingForTheCustomer) {
  CountingClock clock;
  qx::ScopedClock scoped(&clock);
  // Every poll is answered busy, so the exchange would keep polling until something ends it.
  key_->BusyForever(true);
  std::atomic<int> result{-1};
  std::thread waiting([&] {
    ByteBuffer answer;
    uint16_t sw = 0;
    result = hid_.SendRcvCmd(Hex("0020000100"), answer, sw);
  });
  // Five reads served means the other thread is inside the polling loop when Close is called, and
  // the exchange then returns 0.
  key_->WaitForReads(5);
  hid_.Close();
  waiting.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(hid_.IsOpen());
}

TEST_F(HidManagerTest, TwoThreadsNeverInterleaveTheReportsOfTheirFrames) {
  CountingClock clock;
  qx::ScopedClock scoped(&clock);
  // The key echoes each command after one busy report. FakeKey marks interleaved if a report is
  // written while an answer is still queued.
  key_->Respond([](const ByteBuffer& command) { return qx::testing::KeyAnswer{command, 0x9000, 1}; });
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  auto run = [&](uint8_t seed) {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) {
      // Commands of 120 to 126 bytes make frames of 123 to 129 bytes, three 55-byte reports each,
      // so a frame from one thread could be cut into by the other.
      ByteBuffer command = Pattern(120 + (i % 7), static_cast<uint8_t>(seed + i));
      ByteBuffer answer;
      uint16_t sw = 0;
      if (hid_.SendRcvCmd(command, answer, sw) != 1 || answer != command || sw != 0x9000) ++wrong;
    }
  };
  std::thread a(run, 1), b(run, 101);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(key_->interleaved());
}

// A 9-byte report leaves 9 − 9 = 0 payload bytes and is refused, while 10 leaves 1 and is
// accepted.
TEST(HidManagerOpen, RefusesUnknownTooLongAndUnusableDevices) {
  FakeBackend backend;
  auto tiny = std::make_shared<FakeKey>(9);  // no room for a payload byte
  auto smallest = std::make_shared<FakeKey>(10);
  std::string tinyPath = std::string(kKeyPath) + "t", smallestPath = std::string(kKeyPath) + "s";
  backend.Add(tinyPath, tiny);
  backend.Add(smallestPath, smallest);
  std::string longPath(260, 'x');
  backend.Add(longPath, std::make_shared<FakeKey>(64));
  qx::testing::ScopedBackend scoped(&backend);

  CHidManager hid;
  EXPECT_EQ(hid.Open(nullptr), 0);
  EXPECT_EQ(hid.Open(qx::testing::KeyPath("nothing").c_str()), 0);
  EXPECT_FALSE(hid.IsOpen());
  int opens = backend.opens;
  // A 260-character path is refused before the backend's Open is called, so the opens count does
  // not change.
  EXPECT_EQ(hid.Open(longPath.c_str()), 0);
  EXPECT_EQ(backend.opens, opens);
  EXPECT_EQ(hid.Open(tinyPath.c_str()), 0);
  EXPECT_FALSE(hid.IsOpen());
  EXPECT_EQ(hid.Open(smallestPath.c_str()), 1);
  EXPECT_EQ(hid.FeatureReportLength(), 10u);
  EXPECT_EQ(hid.DevicePath(), smallestPath);
}

TEST(HidManagerTrace, AShortAnswerIsDumpedInHexAtLevel5) {
  qx::testing::ScopedRuntimeDir runtime;
  // Trace lines are delivered as messages to a window registered under this name, which receives
  // the line checked below.
  auto receiver = qx::msgbus::Window::Register("QXXLOG_RECV_WND", "");
  ASSERT_NE(receiver, nullptr);
  // The trace writer is reset before and after the test so its state does not carry over between
  // tests.
  qx::ResetTraceWriterForTesting();
  qx::FakeClock clock;
  qx::ScopedClock scopedClock(&clock);
  OpenKey open;
  ASSERT_TRUE(open.opened);
  auto& key = open.key;
  CHidManager& hid = open.hid;
  key->Respond([&](const ByteBuffer&) {
    // A two-byte answer report is too short for a frame, so SendRcvCmd fails. The key stays open,
    // and the trace shows the bytes that arrived in hex.
    key->QueueReport(Report(0, 2, Hex("0A1B")));
    return qx::testing::Manual();
  });
  ByteBuffer answer;
  uint16_t sw = 0;
  EXPECT_EQ(hid.SendRcvCmd(Hex("80210001"), answer, sw), 0);
  EXPECT_TRUE(hid.IsOpen());

  qx::msgbus::Message m;
  ASSERT_TRUE(receiver->Receive(m, 5000));
  std::string line(m.data.begin(), m.data.end());
  EXPECT_EQ(line.rfind("[UNKNOWN]", 0), 0u) << line;
  EXPECT_NE(line.find("]CHidManager::SendRcvCmd byOutData=0A1B\n"), std::string::npos) << line;
  receiver.reset();
  qx::ResetTraceWriterForTesting();
}

}  // namespace
