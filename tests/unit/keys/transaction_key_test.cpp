// The transaction display on a CUKey over a scripted HID key: the commands on the wire, what the
// key's screen receives, and the card mutex taken around each command and released in between.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "keys/transaction_display.h"
#include "keys/transaction_lines.h"
#include "platform/named_mutex.h"
#include "base/clock.h"
#include "tests/unit/platform/scoped_runtime_dir.h"
#include "tests/support/fake_key.h"
#include "transport/hid_manager.h"
#include "ukey/screen_text.h"
#include "ukey/ukey.h"

namespace {

using qx::ByteBuffer;
using qx::NamedMutex;
using WR = NamedMutex::WaitResult;

// Asks from another thread whether the mutex is free at this moment.
WR ProbeFromAnotherThread(NamedMutex& m) {
  return std::async(std::launch::async, [&] {
           WR r = m.LockFor(0);
           if (r == WR::kAcquired || r == WR::kAbandoned) m.Unlock();
           return r;
         })
      .get();
}

// The display reads the time only between key commands, so each reading is a chance to see
// whether the card mutex was left free.
class ProbingClock : public qx::FakeClock {
 public:
  uint64_t NowMs() override {
    if (mutex) probes.push_back(ProbeFromAnotherThread(*mutex));
    return FakeClock::NowMs();
  }
  NamedMutex* mutex = nullptr;
  std::vector<WR> probes;
};

class TransactionOnKey : public testing::Test {
 protected:
  TransactionOnKey() : scopedClock_(&clock_), backend_scope_(&backend_) {
    key_ = std::make_shared<qx::testing::FakeKey>();
    backend_.Add(qx::testing::kKeyPath, key_, qx::hid::kKeyVendor, qx::hid::kKeyProduct);
    EXPECT_EQ(hid_.Open(qx::testing::kKeyPath.c_str()), 1);
    mutex_ = NamedMutex::Create("MUTEX_CARD_transaction_test", nullptr);
    EXPECT_NE(mutex_, nullptr);
    key_->Respond([this](const ByteBuffer& c) { return Answer(c); });
  }

  qx::testing::KeyAnswer Answer(const ByteBuffer& c) {
    heldDuringCommand_.push_back(ProbeFromAnotherThread(*mutex_));
    if (c.size() >= 8 + 128 && c[1] == 0x52 && c[4] == 0x83) {
      screen_[c[6] * 256 + c[7]] = ByteBuffer(c.begin() + 8, c.begin() + 8 + 128);
      ++displayWrites_;
    } else if (c.size() >= 7 && c[1] == 0x52 && c[4] == 0x01 && c[5] == 0x04) {
      ++endCommands_;
    } else if (c.size() >= 17 && c[1] == 0x6E && c[2] == 0x01) {
      // The button record: mode, size, then the flag bitmap whose first ten bits are flag word 0.
      EXPECT_EQ(c[5], 4);
      uint32_t f0 = 0;
      for (unsigned k = 0; k < 10; ++k)
        if (c[7 + k / 8] & (0x80 >> (k % 8))) f0 |= 1u << k;
      armed_.push_back(f0);
    } else if (c.size() >= 4 && c[1] == 0x6E && c[2] == 0x02) {
      uint8_t state = 0;
      if (!states_.empty()) {
        state = states_.front();
        states_.erase(states_.begin());
      }
      return {{state}, 0x9000};
    } else {
      ADD_FAILURE() << "unexpected command " << qx::ToHex(c);
    }
    return {{}, 0x9000};
  }

  qx::Status Show(const std::string& xml, NamedMutex* mutex) {
    clock_.mutex = mutex_.get();
    return qx::ShowTransaction(ui_, &ukey_, mutex, reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
  }

  // True when the key's screen holds exactly the four lines from first on.
  bool ScreenShows(const qx::TransactionLines& lines, size_t first) {
    for (size_t l = 0; l < 4; ++l) {
      std::string text = first + l < lines.size() ? lines[first + l] : std::string(16, ' ');
      uint8_t bitmap[qx::kLineBitmapBytes];
      if (!qx::RenderLine(reinterpret_cast<const uint8_t*>(text.data()), bitmap)) return false;
      if (screen_[l * 2 * 256] != ByteBuffer(bitmap, bitmap + 128)) return false;
      if (screen_[l * 2 * 256 + 64] != ByteBuffer(bitmap + 128, bitmap + 256)) return false;
    }
    return true;
  }

  qx::testing::ScopedRuntimeDir runtime_;
  qx::HeadlessUi ui_;
  ProbingClock clock_;
  qx::ScopedClock scopedClock_;
  qx::testing::FakeBackend backend_;
  qx::testing::ScopedBackend backend_scope_;
  std::shared_ptr<qx::testing::FakeKey> key_;
  CHidManager hid_;
  CUKey ukey_{&hid_};
  std::unique_ptr<NamedMutex> mutex_;

  std::map<int, ByteBuffer> screen_;
  std::vector<uint8_t> states_;
  std::vector<uint32_t> armed_;
  std::vector<WR> heldDuringCommand_;
  int displayWrites_ = 0;
  int endCommands_ = 0;
};

const std::string kFive =
    "<SignData><TradeType name=\"转账\"/><Fields><F name=\"收款人:\">张三</F><F name=\"账号:\">"
    "6222021234567890123</F><F name=\"金额:\">100.00</F></Fields></SignData>";

TEST_F(TransactionOnKey, ScrolledAndConfirmedUnderTheCardMutexPerCommand) {
  const auto lines = qx::BuildTransactionLines(reinterpret_cast<const uint8_t*>(kFive.data()), kFive.size());
  ASSERT_EQ(lines.size(), 5u);
  states_ = {0, '#', 0, 0x0D};
  EXPECT_EQ(Show(kFive, mutex_.get()), qx::kOk);
  EXPECT_EQ(armed_, (std::vector<uint32_t>{0x23, 0x13}));
  EXPECT_EQ(displayWrites_, 16);
  EXPECT_TRUE(ScreenShows(lines, 1));
  EXPECT_EQ(endCommands_, 1);
  for (WR r : heldDuringCommand_) EXPECT_EQ(r, WR::kTimeout);
  ASSERT_FALSE(clock_.probes.empty());
  for (WR r : clock_.probes) EXPECT_EQ(r, WR::kAcquired);
}

TEST_F(TransactionOnKey, CancelledOnTheKeyWithoutAMutex) {
  states_ = {0x1B};
  EXPECT_EQ(Show("<SignData/>", nullptr), qx::kScardCancelledByUser);
  const qx::TransactionLines title{std::string(qx::kTransactionTitleLine, 16)};
  EXPECT_TRUE(ScreenShows(title, 0));
  EXPECT_EQ(armed_, std::vector<uint32_t>{0x03});
  EXPECT_EQ(endCommands_, 1);
}

TEST_F(TransactionOnKey, PulledKeyIsACommunicationError) {
  key_->FailWrites(true);
  EXPECT_EQ(Show(kFive, mutex_.get()), qx::kScardCommError);
  EXPECT_EQ(endCommands_, 0);
  EXPECT_EQ(ProbeFromAnotherThread(*mutex_), WR::kAcquired);
}

}  // namespace
