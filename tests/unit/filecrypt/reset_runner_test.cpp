#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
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
#include "tests/paths/test_paths.h"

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
  // The key's card mutex, and a second handle on it as another thread or process opens it.
  void MakeCardMutex(const char* name) {
    runtime_.emplace();
    std::string error;
    card_ = qx::NamedMutex::Create(name, nullptr, &error);
    ASSERT_TRUE(card_) << error;
    other_ = qx::NamedMutex::Open(name, &error);
    ASSERT_TRUE(other_) << error;
  }
  // What another thread finds when it tries the card mutex without waiting (and lets it go at once).
  qx::NamedMutex::WaitResult TryFromAnotherThread() {
    qx::NamedMutex::WaitResult r{};
    std::thread t([&] {
      r = other_->LockFor(0);
      if (r == qx::NamedMutex::WaitResult::kAcquired) other_->Unlock();
    });
    t.join();
    return r;
  }

  qx::FakeClock clock_;
  qx::ScopedClock scopedClock_{&clock_};
  std::shared_ptr<FakeKey> key_ = std::make_shared<FakeKey>();
  qx::testing::FakeBackend backend_;
  qx::testing::ScopedBackend scopedBackend_{&backend_};
  CHidManager hid_;
  CUKey ukey_{&hid_};
  std::optional<qx::testing::ScopedRuntimeDir> runtime_;
  std::unique_ptr<qx::NamedMutex> card_;
  std::unique_ptr<qx::NamedMutex> other_;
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
  ASSERT_NO_FATAL_FAILURE(MakeCardMutex("MUTEX_CARD_reset-test"));

  // Between any two commands another thread must find the mutex taken.
  std::vector<qx::NamedMutex::WaitResult> seen;
  key_->Respond([&](const qx::ByteBuffer&) {
    seen.push_back(TryFromAnotherThread());
    return KeyAnswer{{}, 0x9000};
  });
  qx::ResetOutcome out = qx::RunKeyReset(ukey_, card_.get(), kScript, nullptr);
  EXPECT_EQ(out.status, qx::kOk);
  EXPECT_EQ(seen, std::vector<qx::NamedMutex::WaitResult>(3, qx::NamedMutex::WaitResult::kTimeout));

  // Released after the run, also after a failed one.
  key_->Respond([](const qx::ByteBuffer&) { return KeyAnswer{{}, 0x6A82}; });
  EXPECT_NE(qx::RunKeyReset(ukey_, card_.get(), kScript, nullptr).status, qx::kOk);
  EXPECT_EQ(TryFromAnotherThread(), qx::NamedMutex::WaitResult::kAcquired);
}

// The whole reset: the session is authenticated under the card mutex before the first command of the
// script, the mutex is held throughout, and a refused authentication sends no command of the script.
TEST_F(ResetOverHid, AuthenticatesUnderTheCardMutexBeforeTheScriptAndSendsNothingWhenRefused) {
  ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 0);
  ASSERT_NO_FATAL_FAILURE(MakeCardMutex("MUTEX_CARD_reset-auth-test"));

  struct Case {
    const char* what;
    uint16_t challengeSw;
    uint16_t authenticationSw;
    qx::Status status;
    std::vector<std::string> sent;  // each command's leading bytes
    size_t progressCalls;
  } cases[] = {
      {"accepted", 0x9000, 0x9000, qx::kOk,
       {"8084000010", "0082000110", "00A40000023F00", "00A40000025000", "80EE000000"}, kScript.size()},
      {"authentication refused", 0x9000, 0x6982, qx::kScardSecurityViolation, {"8084000010", "0082000110"}, 0},
      {"no challenge", 0x6A86, 0x9000, qx::kScardUnexpected, {"8084000010"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<qx::NamedMutex::WaitResult> seen;
    key_->Respond([&](const qx::ByteBuffer& cmd) {
      seen.push_back(TryFromAnotherThread());
      if (cmd[1] == 0x84) return KeyAnswer{qx::testing::Pattern(16), c.challengeSw};
      if (cmd[1] == 0x82) return KeyAnswer{{}, c.authenticationSw};
      return KeyAnswer{{}, 0x9000};
    });
    const size_t before = key_->commands().size();

    size_t progressCalls = 0;
    qx::ResetOutcome out =
        qx::AuthenticateAndResetKey(ukey_, card_.get(), kScript, [&](size_t, size_t) { ++progressCalls; });
    EXPECT_EQ(out.status, c.status);
    std::vector<std::string> sent;
    const std::vector<qx::ByteBuffer> commands = key_->commands();
    for (size_t i = before; i < commands.size(); ++i) {
      const std::string hex = qx::ToHex(commands[i]);
      const size_t n = i - before;
      sent.push_back(n < c.sent.size() ? hex.substr(0, c.sent[n].size()) : hex);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(progressCalls, c.progressCalls);
    EXPECT_EQ(seen, std::vector<qx::NamedMutex::WaitResult>(c.sent.size(), qx::NamedMutex::WaitResult::kTimeout));
    EXPECT_EQ(TryFromAnotherThread(), qx::NamedMutex::WaitResult::kAcquired) << "released after the reset";
  }
}

}  // namespace
