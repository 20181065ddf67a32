// The page on the transaction XML cannot drift from the code: every example document of
// docs/transaction-xml.md is sent with qxukey show-transaction to an emulated key, and the key's
// screen must show the page's lines, four at a time as the customer scrolls down, before the
// customer confirms (or cancels) on the key.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bounded_run.h"
#include "key_screen.h"
#include "transaction_page.h"

namespace {

using namespace qxtest;

// The output line of qxukey --json among its messages.
std::string JsonLine(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] == '{') return line;
  return "";
}

class TransactionPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = StartSystem({{"k1"}}).release();
    ASSERT_NE(env_, nullptr);
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(env_, nullptr); }

  // qxukey show-transaction of xml, running until the customer acts.
  std::unique_ptr<Program> Show(const std::string& xml) {
    const std::string file = env_->Path("transaction.xml");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
    std::ofstream(env_->Path("show.log"), std::ios::trunc);
    return std::make_unique<Program>(
        std::vector<std::string>{Bin("qxukey"), "--json", "show-transaction", "--in", file}, env_->Path("show.log"));
  }
  static bool Shows(const Pixels& expected) {
    return Eventually([&] { return ScreenOf("k1") == expected; });
  }

  static SystemEnv* env_;
};

SystemEnv* TransactionPage::env_ = nullptr;

TEST_F(TransactionPage, EveryExampleShowsItsLinesScreenByScreenAndIsConfirmed) {
  const std::vector<PageExample> examples = TransactionPageExamples();
  ASSERT_FALSE(examples.empty()) << "no examples found on the page";
  for (const PageExample& e : examples) {
    SCOPED_TRACE(e.title);
    ASSERT_TRUE(e.hasLines) << "the example has no text block of the lines the key shows";
    ASSERT_FALSE(e.lines.empty());
    std::unique_ptr<Program> show = Show(e.xml);
    for (size_t first = 0;; ++first) {
      const Pixels expected = Rendered(e.lines, first);
      ASSERT_FALSE(expected.empty()) << "a line of the page is not one the key can show";
      ASSERT_TRUE(Shows(expected)) << "the screen from line " << first << " differs from the page; the key shows\n"
                                   << qxtest::Run({Bin("qxukey-emu"), "screen", "k1", "--text"}).out;
      if (first + kScreenRows >= e.lines.size()) break;
      ASSERT_TRUE(Press("k1", "down"));
    }
    ASSERT_TRUE(Press("k1", "confirm"));
    EXPECT_EQ(show->WaitExit(), 0) << ReadFile(env_->Path("show.log"));
    EXPECT_EQ(JsonField(JsonLine(ReadFile(env_->Path("show.log"))), "status"), "0");
  }
}

TEST_F(TransactionPage, CancelOnTheKeyEndsWithTheCancelledStatus) {
  const std::vector<PageExample> examples = TransactionPageExamples();
  ASSERT_FALSE(examples.empty());
  std::unique_ptr<Program> show = Show(examples.front().xml);
  ASSERT_TRUE(Shows(Rendered(examples.front().lines)));
  ASSERT_TRUE(Press("k1", "cancel"));
  EXPECT_EQ(show->WaitExit(), 1);
  const std::string log = ReadFile(env_->Path("show.log"));
  EXPECT_NE(log.find("status 0x8010006E (cancelled on the key)"), std::string::npos) << log;
}

}  // namespace
