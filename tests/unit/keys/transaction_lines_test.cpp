// Transaction data to screen lines: conversion, the fields read, and the 16-byte split.
#include <gtest/gtest.h>

#include <iconv.h>

#include <string>
#include <vector>

#include "keys/transaction_lines.h"
#include "base/bytes.h"

namespace {

// The GBK bytes of a UTF-8 text, converted independently of the code under test.
std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  EXPECT_NE(r, static_cast<size_t>(-1)) << utf8;
  out.resize(out.size() - outLeft);
  return out;
}

std::string Padded(const std::string& gbk) {
  std::string s = gbk;
  s.resize(16, ' ');
  return s;
}

std::vector<std::string> HexLines(const qx::TransactionLines& lines) {
  std::vector<std::string> v;
  for (const auto& l : lines) v.push_back(qx::ToHex(reinterpret_cast<const uint8_t*>(l.data()), l.size()));
  return v;
}

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;  // unpadded
};

TEST(TransactionSplit, LinesAreSixteenBytesAndNeverCutACharacter) {
  const std::string zhong = "\xD6\xD0";
  const std::string eight = Gbk("中文汉字显示测试");
  const std::string lowTrail = "\x81\x40";  // 丂: its second byte is below 0x80
  std::string sevenLow;
  for (int i = 0; i < 7; ++i) sevenLow += lowTrail;
  SplitCase cases[] = {
      {"sixteen_ascii", "0123456789ABCDEF", {"0123456789ABCDEF"}},
      {"seventeen_ascii", "0123456789ABCDEFG", {"0123456789ABCDEF", "G"}},
      {"one_ascii_and_eight_cjk", "A" + eight, {"A" + eight.substr(0, 14), eight.substr(14)}},
      {"eight_cjk_fill_a_line", eight, {eight}},
      {"short_text", "ab", {"ab"}},
      {"empty_text", "", {}},
      {"thirty_three_ascii", std::string(33, 'x'), {std::string(16, 'x'), std::string(16, 'x'), "x"}},
      {"second_bytes_below_0x80_are_not_letters", sevenLow + "A" + zhong, {sevenLow + "A", zhong}},
  };
  for (const SplitCase& c : cases) {
    qx::TransactionLines lines;
    qx::SplitTransactionText(c.text, lines);
    qx::TransactionLines expected;
    for (const auto& l : c.lines) expected.push_back(Padded(l));
    EXPECT_EQ(HexLines(lines), HexLines(expected)) << c.name;
  }
}

struct BuildCase {
  const char* name;
  std::string utf8;
  std::vector<std::string> lines;  // UTF-8, each converted and padded; empty: the title line alone
};

std::vector<BuildCase> BuildCases() {
  return {
      {"trade_type_then_three_fields",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SignData><TradeType name=\"转账汇款\"/><Fields>"
       "<Field name=\"收款人:\">张三</Field><Field name=\"金额:\">100.00</Field>"
       "<Field name=\"账号:\">6222021234567890123</Field></Fields></SignData>",
       {"转账汇款", "收款人:张三", "金额:100.00", "账号:62220212345", "67890123"}},
      {"trade_type_after_fields_still_first",
       "<SignData><Fields><F name=\"a\">1</F></Fields><TradeType name=\"t\"/></SignData>", {"t", "a1"}},
      {"fields_without_label_skipped",
       "<SignData><Fields><F>x</F><F name=\"\">y</F><F name=\"k\"/><F name=\"v\">&amp;&lt;</F></Fields></SignData>",
       {"k", "v&<"}},
      {"only_first_fields_element_read",
       "<SignData><Fields><F name=\"a\">1</F></Fields><Fields><F name=\"b\">2</F></Fields></SignData>", {"a1"}},
      {"other_content_ignored", "<SignData><Other name=\"x\"/><Fields/><TradeType/></SignData>", {}},
      {"neither_element", "<SignData><Foo name=\"x\">y</Foo></SignData>", {}},
      {"names_are_case_sensitive", "<signdata><TradeType name=\"x\"/></signdata>", {}},
      {"invalid_xml", "<SignData><TradeType name=\"x\"/>", {}},
      {"not_utf8", "<SignData><TradeType name=\"\xD6\xD0\"/></SignData>", {}},
      {"character_without_gbk_form", "<SignData><TradeType name=\"A\xF0\x9F\x98\x80" "B\"/></SignData>", {}},
      {"utf8_surrogate_half", "<SignData><TradeType name=\"A\xED\xA0\x80\"/></SignData>", {}},
  };
}

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class TransactionBuildTest : public testing::TestWithParam<BuildCase> {};

TEST_P(TransactionBuildTest, LinesOfTheDocument) {
  const BuildCase& c = GetParam();
  qx::TransactionLines lines = qx::BuildTransactionLines(reinterpret_cast<const uint8_t*>(c.utf8.data()), c.utf8.size());
  qx::TransactionLines expected;
  for (const auto& l : c.lines) expected.push_back(Padded(Gbk(l)));
  if (expected.empty()) expected.push_back(Gbk("请您确认交易签名"));
  EXPECT_EQ(HexLines(lines), HexLines(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, TransactionBuildTest, testing::ValuesIn(BuildCases()),
                         [](const testing::TestParamInfo<BuildCase>& i) { return std::string(i.param.name); });

TEST(TransactionBuild, MissingDataGivesTheTitleLine) {
  const std::string title = Gbk("请您确认交易签名");
  ASSERT_EQ(title, std::string(qx::kTransactionTitleLine, 16));
  const uint8_t byte = '<';
  EXPECT_EQ(qx::BuildTransactionLines(nullptr, 10), qx::TransactionLines{title});
  EXPECT_EQ(qx::BuildTransactionLines(&byte, 0), qx::TransactionLines{title});
}

}  // namespace
