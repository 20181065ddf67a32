#include "support/locale_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace {

const std::string kResetUtf8 = "\xE9\x87\x8D\xE7\xBD\xAE";  // 重置
const std::string kResetGbk = "\xD6\xD8\xD6\xC3";
const std::string kOutsideGbk = "\xF0\x9F\x98\x80";  // U+1F600, which GBK has no code for

class LocaleText : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QXUKEY_CONFIG", "/nonexistent/QXUKeyConfig.ini", 1);  // the ANSI code page is GBK
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(LocaleText, ChineseTextRoundTripsThroughTheAnsiCodePage) {
  std::string ansi, back;
  ASSERT_TRUE(qx::LocaleToAnsi("# " + kResetUtf8 + "\n80EE000000\n", ansi));
  EXPECT_EQ(ansi, "# " + kResetGbk + "\n80EE000000\n");
  ASSERT_TRUE(qx::AnsiToLocale(ansi, back));
  EXPECT_EQ(back, "# " + kResetUtf8 + "\n80EE000000\n");
}

TEST_F(LocaleText, FaultsNameTheirKindAndLineAndLeaveTheOutputAlone) {
  struct Case {
    std::string text;
    qx::TextFault fault;
    size_t line;
  } cases[] = {
      {"ok\nsmile " + kOutsideGbk + "\n", qx::TextFault::kUnconvertible, 2},
      {"a\nb\n\xFF\n", qx::TextFault::kInvalid, 3},
      {"cut " + kResetUtf8.substr(0, 2), qx::TextFault::kInvalid, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "untouched";
    qx::TextConversion r = qx::LocaleToAnsi(c.text, out);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(out, "untouched");
  }
  EXPECT_EQ(qx::DescribeFault({qx::TextFault::kUnconvertible, 2}, "in.txt", "UTF-8", "GBK", true),
            "in.txt, line 2: holds a character that GBK cannot hold");
  EXPECT_EQ(qx::DescribeFault({qx::TextFault::kInvalid, 1}, "the label", "UTF-8", "GBK", false),
            "the label: not valid UTF-8 text");
}

TEST_F(LocaleText, PlainCLocaleIsTakenAsUtf8) {
  EXPECT_EQ(qx::LocaleCharset(), "UTF-8");
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(qx::LocaleCharset(), "UTF-8");
  std::string ansi;
  EXPECT_TRUE(qx::LocaleToAnsi(kResetUtf8, ansi));
  EXPECT_EQ(ansi, kResetGbk);
}

}  // namespace
