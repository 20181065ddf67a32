// The transaction display end to end on an emulated key: what the key's screen shows is the text of
// the document, and the customer scrolls, confirms and cancels with the key's own buttons.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "keys/transaction_display.h"
#include "keys/transaction_lines.h"
#include "emulator/emulated_device.h"
#include "emulator/virtual_key.h"
#include "base/clock.h"
#include "support/settings.h"
#include "transport/hid_manager.h"
#include "ukey/screen_text.h"
#include "ukey/ukey.h"
#include "tests/paths/test_paths.h"

namespace {

namespace emu = qx::emu;

// The screen pixels (128 x 64, row by row) that four lines of text should light.
std::vector<uint8_t> ExpectedPixels(const qx::TransactionLines& lines, size_t first) {
  std::vector<uint8_t> pixels(128 * 64, 0);
  for (size_t l = 0; l < 4; ++l) {
    std::string text = first + l < lines.size() ? lines[first + l] : std::string(16, ' ');
    uint8_t bitmap[qx::kLineBitmapBytes];
    EXPECT_TRUE(qx::RenderLine(reinterpret_cast<const uint8_t*>(text.data()), bitmap));
    for (int row = 0; row < 16; ++row)
      for (int col = 0; col < 128; ++col) {
        int cell = col / 8, x = col % 8, page = row / 8;
        uint8_t byte = bitmap[(cell / 2) * 32 + (cell % 2) * 8 + page * 16 + x];
        pixels[(l * 16 + row) * 128 + col] = (byte >> (7 - row % 8)) & 1;
      }
  }
  return pixels;
}

// The customer: whenever the display looks at the time between two key commands, the next button
// of the script is pressed if the key has armed it; what the screen showed is noted at that moment.
class CustomerClock : public qx::FakeClock {
 public:
  uint64_t NowMs() override {
    if (key && !script.empty()) {
      std::vector<uint8_t> shown = key->ScreenPixels();
      std::string error;
      // The display only looks at the time while the key waits for a button, so a refused press
      // is one the key did not arm.
      if (key->Press(script.front(), error)) screens.push_back(shown);
      else refused.push_back(script.front());
      script.pop_front();
    }
    Advance(100);
    return FakeClock::NowMs();
  }
  emu::VirtualKey* key = nullptr;
  std::deque<emu::Button> script;
  std::vector<std::vector<uint8_t>> screens;
  std::vector<emu::Button> refused;
};

class TransactionEmulated : public testing::Test {
 protected:
  TransactionEmulated() : scopedClock_(&clock_) {
    std::string error;
    qx::KeySettings settings;
    EXPECT_TRUE(qx::LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), settings, error)) << error;
    std::shared_ptr<emu::VirtualKey> key = emu::VirtualKey::CreateTransient("screen", settings, error);
    EXPECT_NE(key, nullptr) << error;
    clock_.key = key.get();
    key_ = key;
    backend_.Plug(key);
    previous_ = qx::hid::SetBackend(&backend_);
    EXPECT_EQ(hid_.Open(emu::VirtualDevicePath("screen").c_str()), 1);
  }
  ~TransactionEmulated() override {
    hid_.Close();
    qx::hid::SetBackend(previous_);
  }

  qx::Status Show(const std::string& xml) {
    return qx::ShowTransaction(ui_, &ukey_, nullptr, reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
  }

  qx::HeadlessUi ui_;
  CustomerClock clock_;
  qx::ScopedClock scopedClock_;
  emu::EmulatedBackend backend_;
  qx::hid::IBackend* previous_ = nullptr;
  std::shared_ptr<emu::VirtualKey> key_;
  CHidManager hid_;
  CUKey ukey_{&hid_};
};

const std::string kFiveLines =
    "<SignData><TradeType name=\"跨行转账\"/><Fields><F name=\"收款人:\">张三</F>"
    "<F name=\"账号:\">6222021234567890123</F><F name=\"金额:\">1,000.00元</F></Fields></SignData>";

TEST_F(TransactionEmulated, ScreenShowsTheTextScrolledWithTheKeysButtons) {
  const auto lines = qx::BuildTransactionLines(reinterpret_cast<const uint8_t*>(kFiveLines.data()), kFiveLines.size());
  ASSERT_EQ(lines.size(), 5u);
  // Up is not armed on the first screen nor Down on the last: the key refuses them.
  clock_.script = {emu::Button::kUp, emu::Button::kDown, emu::Button::kDown, emu::Button::kUp, emu::Button::kConfirm};
  EXPECT_EQ(Show(kFiveLines), qx::kOk);
  EXPECT_TRUE(clock_.script.empty());
  ASSERT_EQ(clock_.screens.size(), 3u);
  EXPECT_EQ(clock_.screens[0], ExpectedPixels(lines, 0));
  EXPECT_EQ(clock_.screens[1], ExpectedPixels(lines, 1));
  EXPECT_EQ(clock_.screens[2], ExpectedPixels(lines, 0));
  // Refused: Up on the first screen, Down on the last.
  EXPECT_EQ(clock_.refused, (std::vector<emu::Button>{emu::Button::kUp, emu::Button::kDown}));
}

TEST_F(TransactionEmulated, CancelOnTheKeyAndTheTitleForAnUnusableDocument) {
  clock_.script = {emu::Button::kCancel};
  EXPECT_EQ(Show("<SignData><Fields/>"), qx::kScardCancelledByUser);
  ASSERT_EQ(clock_.screens.size(), 1u);
  const qx::TransactionLines title{std::string(qx::kTransactionTitleLine, 16)};
  EXPECT_EQ(clock_.screens[0], ExpectedPixels(title, 0));
}

TEST_F(TransactionEmulated, NobodyAtTheKeyTimesOut) {
  EXPECT_EQ(Show(kFiveLines), qx::kScardTimeout);
}

}  // namespace
