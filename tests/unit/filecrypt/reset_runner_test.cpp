#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "filecrypt/reset_runner.h"
#include "platform/named_mutex.h"
#include "base/clock.h"
#include "tests/unit/platform/scoped_runtime_dir.h"
#include "tests/support/fake_key.h"
#include "transport/hid_manager.h"
#include "ukey/ukey.h"

namespace {

using qx::testing::FakeKey;
using qx::testing::KeyAnswer;

// A key context in miniature: a scripted key opened through the HID layer, and the command layer on it.
class ResetOverHid : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.Add(qx::testing::kKeyPath, key_, qx::hid::kKeyVendor, qx::hid::kKeyProduct);
    ASSERT_EQ(hid_.Open(qx::testing::kKeyPath.c_str()), 1);
  }
  std::vector<std::string> Sent() const {
    std::vector<std::string> s;
    for (const auto& c : key_->commands()) s.push_back(qx::ToHex(c));
    return s;
  }

  qx::FakeClock clock_;
  qx::ScopedClock scopedClock_{&clock_};
  std::shared_ptr<FakeKey> key_ = std::make_shared<FakeKey>();
  qx::testing::FakeBackend backend_;
  qx::testing::ScopedBackend scopedBackend_{&backend_};
  CHidManager hid_;
  CUKey ukey_{&hid_};
};

const std::vector<std::u16string> kScript = {u"# reset", u"00A40000023F00", u"00A40000025000", u"80EE000000",
                                             u"00A40000023F00"};

TEST_F(ResetOverHid, SendsEveryCommandButTheLastLineAsItStands) {
  key_->Respond([](const qx::ByteBuffer&) { return KeyAnswer{{}, 0x9000}; });
  std::vector<size_t> positions;
  qx::ResetOutcome out =
      qx::RunKeyReset(ukey_, nullptr, kScript, [&](size_t i, size_t n) { positions.push_back(i * 100 + n); });
  EXPECT_EQ(out.status, qx::kOk);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00A40000023F00", "00A40000025000", "80EE000000"}));
  EXPECT_EQ(positions, (std::vector<size_t>{5, 105, 205, 305, 405}));
}

TEST_F(ResetOverHid, KeyRefusalEndsTheResetWithTheKeysStatus) {
  struct Case {
    uint16_t sw;
    qx::Status status;
  } cases[] = {
      {0x6A82, MapStatusWord(0x6A82)},  // file not found
      {0x6982, MapStatusWord(0x6982)},  // no external authentication in this session
      {0x63C2, qx::kScardInvalidChv},
      {0x6300, qx::kScardChvBlocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sw);
    auto key = std::make_shared<FakeKey>();
    key->Respond([&c](const qx::ByteBuffer& cmd) {
      return KeyAnswer{{}, cmd[1] == 0xEE ? c.sw : static_cast<uint16_t>(0x9000)};
    });
    qx::testing::FakeBackend backend;
    backend.Add(qx::testing::kKeyPath, key);
    qx::testing::ScopedBackend scoped(&backend);
    CHidManager hid;
    ASSERT_EQ(hid.Open(qx::testing::kKeyPath.c_str()), 1);
    CUKey ukey(&hid);
    qx::ResetOutcome out = qx::RunKeyReset(ukey, nullptr, kScript, nullptr);
    EXPECT_NE(out.status, qx::kOk);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.failedLine, 3u);
    EXPECT_EQ(key->commands().size(), 3u) << "nothing after the refused command";
  }
}

TEST_F(ResetOverHid, PulledKeyFailsTheReset) {
  key_->FailWrites(true);
  qx::ResetOutcome out = qx::RunKeyReset(ukey_, nullptr, kScript, nullptr);
  EXPECT_EQ(out.status, qx::kScardUnexpected);
  EXPECT_EQ(out.failedLine, 1u);
}

TEST_F(ResetOverHid, CardMutexIsHeldForTheWholeScriptAndReleasedAfter) {
  qx::testing::ScopedRuntimeDir runtime;
  std::string error;
  auto card = qx::NamedMutex::Create("MUTEX_CARD_reset-test", nullptr, &error);
  ASSERT_TRUE(card) << error;
  auto other = qx::NamedMutex::Open("MUTEX_CARD_reset-test", &error);
  ASSERT_TRUE(other) << error;

  // Between any two commands another thread must find the mutex taken.
  std::vector<qx::NamedMutex::WaitResult> seen;
  key_->Respond([&](const qx::ByteBuffer&) {
    std::thread t([&] {
      auto r = other->LockFor(0);
      if (r == qx::NamedMutex::WaitResult::kAcquired) other->Unlock();
      seen.push_back(r);
    });
    t.join();
    return KeyAnswer{{}, 0x9000};
  });
  qx::ResetOutcome out = qx::RunKeyReset(ukey_, card.get(), kScript, nullptr);
  EXPECT_EQ(out.status, qx::kOk);
  EXPECT_EQ(seen, std::vector<qx::NamedMutex::WaitResult>(3, qx::NamedMutex::WaitResult::kTimeout));

  // Released after the run, also after a failed one.
  key_->Respond([](const qx::ByteBuffer&) { return KeyAnswer{{}, 0x6A82}; });
  EXPECT_NE(qx::RunKeyReset(ukey_, card.get(), kScript, nullptr).status, qx::kOk);
  std::thread t([&] {
    EXPECT_EQ(other->LockFor(0), qx::NamedMutex::WaitResult::kAcquired);
    other->Unlock();
  });
  t.join();
}

}  // namespace
