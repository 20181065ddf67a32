// The transaction display against a scripted key: screens, armed buttons, scrolling, results, the
// prompt and the end-of-display command.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "keys/transaction_display.h"
#include "keys/transaction_lines.h"
#include "keys/ui.h"
#include "base/clock.h"
#include "ukey/screen_text.h"

namespace {

// One key step as the script answers it: a button byte after some time, or a failure.
struct Press {
  uint8_t state;
  uint64_t afterMs = 100;
};

class ScriptedKey : public qx::IDisplayKey {
 public:
  explicit ScriptedKey(qx::FakeClock& clock, std::vector<std::string>& log) : clock_(clock), log_(log) {}

  qx::Status WriteDisplayBlock(uint8_t page, uint8_t column, const uint8_t block[128]) override {
    blocks.emplace_back(block, block + 128);
    pages.push_back(page * 256 + column);
    return qx::kOk;
  }
  qx::Status PutKeyRecord(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t mode, const char* name,
                          uint32_t alg, uint32_t size) override {
    log_.push_back("arm");
    EXPECT_EQ(f1 | f2 | f3 | alg, 0u);
    EXPECT_EQ(mode, 4u);
    EXPECT_EQ(size, 1u);
    EXPECT_STREQ(name, "");
    armed.push_back(f0);
    return failArm ? 0x6A80u : qx::kOk;
  }
  qx::Status GetKeyState(uint8_t* state, uint16_t* sw) override {
    if (failState) return qx::kScardUnexpected;
    if (presses.empty()) {
      clock_.Advance(250);  // nobody pressed anything
      *state = 0;
      return qx::kOk;
    }
    Press p = presses.front();
    presses.pop_front();
    clock_.Advance(p.afterMs);
    *state = p.state;
    return qx::kOk;
  }
  qx::Status Instruction52Mode4() override {
    log_.push_back("end");
    return qx::kOk;
  }

  std::deque<Press> presses;
  std::vector<uint32_t> armed;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<int> pages;
  bool failArm = false;
  bool failState = false;

 private:
  qx::FakeClock& clock_;
  std::vector<std::string>& log_;
};

class RecordingUi : public qx::IUi {
 public:
  explicit RecordingUi(std::vector<std::string>& log) : log_(log) {}
  bool ShowInfo(const std::string&, const std::string&, int) override { return false; }
  bool ShowMessage(const std::string&, const std::string&, int) override { return false; }
  uint64_t OpenPrompt(int mode, const qx::Requester& who) override {
    log_.push_back("open" + std::to_string(mode) + (who.program.empty() ? "" : " for " + who.program));
    return 77;
  }
  void ClosePrompt(uint64_t ticket) override { log_.push_back("close" + std::to_string(ticket)); }
  void RebuildKeyTree() override {}
  void EnableButtons(bool) override {}

 private:
  std::vector<std::string>& log_;
};

class TransactionDisplay : public testing::Test {
 protected:
  TransactionDisplay() : scopedClock_(&clock_), ui_(log_), key_(clock_, log_) {}

  qx::Status Show(const std::string& xml) {
    return qx::ShowTransaction(ui_, &key_, reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
  }
  // The screens the key received, as the lines they were rendered from (compared bitmap by bitmap).
  std::vector<std::vector<std::string>> ScreensShown(const qx::TransactionLines& all, const std::vector<int>& firsts) {
    std::vector<std::vector<std::string>> out;
    EXPECT_EQ(key_.blocks.size(), firsts.size() * 8);
    for (size_t s = 0; s < firsts.size(); ++s) {
      std::vector<std::string> shown;
      for (size_t l = 0; l < 4; ++l) {
        std::string text = firsts[s] + l < all.size() ? all[firsts[s] + l] : std::string(16, ' ');
        uint8_t bitmap[qx::kLineBitmapBytes];
        EXPECT_TRUE(qx::RenderLine(reinterpret_cast<const uint8_t*>(text.data()), bitmap));
        size_t b = s * 8 + l * 2;
        bool same = b + 1 < key_.blocks.size() && std::memcmp(key_.blocks[b].data(), bitmap, 128) == 0 &&
                    std::memcmp(key_.blocks[b + 1].data(), bitmap + 128, 128) == 0 &&
                    key_.pages[b] == static_cast<int>(l * 2 * 256) && key_.pages[b + 1] == static_cast<int>(l * 2 * 256 + 64);
        shown.push_back(same ? text : "<other>");
      }
      out.push_back(shown);
    }
    return out;
  }
  std::vector<std::vector<std::string>> Expected(const qx::TransactionLines& all, const std::vector<int>& firsts) {
    std::vector<std::vector<std::string>> out;
    for (int f : firsts) {
      std::vector<std::string> shown;
      for (size_t l = 0; l < 4; ++l) shown.push_back(f + l < all.size() ? all[f + l] : std::string(16, ' '));
      out.push_back(shown);
    }
    return out;
  }

  qx::FakeClock clock_;
  qx::ScopedClock scopedClock_;
  std::vector<std::string> log_;
  RecordingUi ui_;
  ScriptedKey key_;
};

// Five fields of one line each.
const std::string kFive =
    "<SignData><Fields><F name=\"a\">0</F><F name=\"b\">1</F><F name=\"c\">2</F><F name=\"d\">3</F>"
    "<F name=\"e\">4</F></Fields></SignData>";

// Armed flags: confirm 0x02, cancel 0x01, up 0x10, down 0x20.
constexpr uint32_t kArmDown = 0x23;  // mask 0x0B
constexpr uint32_t kArmUp = 0x13;    // mask 0x07
constexpr uint32_t kArmBoth = 0x33;  // mask 0x0F
constexpr uint32_t kArmNone = 0x03;  // mask 0x03

struct ScrollCase {
  const char* name;
  std::string xml;
  std::vector<Press> presses;
  qx::Status result;
  std::vector<uint32_t> armed;
  std::vector<int> firsts;  // first line of each screen shown
};

std::vector<ScrollCase> ScrollCases() {
  return {
      {"five_lines_down_then_confirm", kFive, {{'#'}, {0x0D}}, qx::kOk, {kArmDown, kArmUp}, {0, 1}},
      {"five_lines_down_up_cancel", kFive, {{'#'}, {'.'}, {0x1B}}, qx::kScardCancelledByUser,
       {kArmDown, kArmUp, kArmDown}, {0, 1, 0}},
      // Buttons the key reports without being armed do not move past the lines.
      {"unarmed_buttons_stay_in_range", kFive, {{'.'}, {'#'}, {'#'}, {'#'}, {'.'}, {0x0D}}, qx::kOk,
       {kArmDown, kArmDown, kArmUp, kArmUp, kArmUp, kArmDown}, {0, 0, 1, 1, 1, 0}},
      {"other_bytes_keep_polling", kFive, {{0}, {'x'}, {0x0D}}, qx::kOk, {kArmDown}, {0}},
      {"title_only_can_be_cancelled", "not xml", {{0x1B}}, qx::kScardCancelledByUser, {kArmNone}, {0}},
      {"six_lines_middle_arms_both",
       "<SignData><TradeType name=\"t\"/>" + kFive.substr(10), {{'#'}, {0x0D}}, qx::kOk, {kArmDown, kArmBoth}, {0, 1}},
  };
}

void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class TransactionScroll : public TransactionDisplay, public testing::WithParamInterface<ScrollCase> {};

TEST_P(TransactionScroll, ScreensMasksAndResult) {
  const ScrollCase& c = GetParam();
  key_.presses.assign(c.presses.begin(), c.presses.end());
  EXPECT_EQ(Show(c.xml), c.result);
  EXPECT_EQ(key_.armed, c.armed);
  qx::TransactionLines all = qx::BuildTransactionLines(reinterpret_cast<const uint8_t*>(c.xml.data()), c.xml.size());
  EXPECT_EQ(ScreensShown(all, c.firsts), Expected(all, c.firsts));
  // The prompt opens in the transaction mode first, and is closed before the key is told to end.
  ASSERT_GE(log_.size(), 4u);
  EXPECT_EQ(log_.front(), "open4");
  EXPECT_EQ(std::vector<std::string>(log_.end() - 3, log_.end()), (std::vector<std::string>{"close77", "end", "close77"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, TransactionScroll, testing::ValuesIn(ScrollCases()),
                         [](const testing::TestParamInfo<ScrollCase>& i) { return std::string(i.param.name); });

TEST_F(TransactionDisplay, NoButtonForThirtySecondsTimesOut) {
  const uint64_t start = clock_.NowMs();
  EXPECT_EQ(Show(kFive), qx::kScardTimeout);
  EXPECT_GE(clock_.NowMs() - start, 30000u);
  EXPECT_LT(clock_.NowMs() - start, 30000u + 250u + 1);
  EXPECT_EQ(key_.armed, std::vector<uint32_t>{kArmDown});
  EXPECT_EQ(log_.back(), "close77");
  EXPECT_EQ(log_[log_.size() - 2], "end");
}

TEST_F(TransactionDisplay, EachWaitHasItsOwnThirtySeconds) {
  key_.presses = {{'#', 25000}, {'.', 25000}, {0x0D, 25000}};
  EXPECT_EQ(Show(kFive), qx::kOk);
  EXPECT_EQ(key_.armed.size(), 3u);
}

TEST_F(TransactionDisplay, KeyFailuresEndWithoutTheEndCommand) {
  struct {
    const char* name;
    bool failArm, failState;
  } cases[] = {{"arming fails", true, false}, {"key state fails", false, true}};
  for (const auto& c : cases) {
    log_.clear();
    key_.failArm = c.failArm;
    key_.failState = c.failState;
    EXPECT_EQ(Show(kFive), qx::kScardCommError) << c.name;
    EXPECT_EQ(log_.back(), "close77") << c.name;
    for (const auto& entry : log_) EXPECT_NE(entry, "end") << c.name;
  }
}

TEST_F(TransactionDisplay, NoKeyIsAnInvalidValueAndOpensNoPrompt) {
  EXPECT_EQ(qx::ShowTransaction(ui_, static_cast<qx::IDisplayKey*>(nullptr), nullptr, 0), qx::kScardInvalidValue);
  EXPECT_TRUE(log_.empty());
}

}  // namespace
