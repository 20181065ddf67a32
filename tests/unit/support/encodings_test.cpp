#include "support/encodings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

const std::string kKeyGbk = "\xC3\xDC\xD4\xBF";         // 密钥
const std::string kKeyUtf8 = "\xE5\xAF\x86\xE9\x92\xA5";  // 密钥
const std::u16string kKeyWide = u"\u5BC6\u94A5";

class EncodingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No settings file: the ANSI code page is GBK.
    ::setenv("QXUKEY_CONFIG", "/nonexistent/QXUKeyConfig.ini", 1);
    ::unsetenv("USECODEPAGE");
  }
  void TearDown() override { ::unsetenv("USECODEPAGE"); }
};

TEST_F(EncodingsTest, AnsiToWideFillsTheBufferOrLeavesItUntouched) {
  struct Case {
    std::string ansi;
    size_t bufferChars;
    int result;
    std::u16string wide;
  } cases[] = {
      {kKeyGbk, 3, 1, kKeyWide},
      {kKeyGbk, 1000, 1, kKeyWide},
      {kKeyGbk, 2, 0, u""},         // one character too small
      {"", 1, 1, u""},
      {"abc", 3, 0, u""},
      {"\x81", 10, 0, u""},          // a lead byte without its trail byte
      {"a\xFF\xFF", 10, 0, u""},     // not GBK
  };
  for (const Case& c : cases) {
    std::vector<char16_t> buf(c.bufferChars, u'\xAAAA');
    ASSERT_EQ(AnsiToWide(buf.data(), buf.size(), c.ansi.c_str()), c.result) << c.ansi;
    if (c.result == 0) {
      EXPECT_EQ(buf, std::vector<char16_t>(c.bufferChars, u'\xAAAA')) << c.ansi;
      continue;
    }
    EXPECT_EQ(std::u16string(buf.data()), c.wide);
    for (size_t i = c.wide.size(); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0) << "not zero-filled at " << i;
  }
}

TEST_F(EncodingsTest, WideToAnsiFitsTheFixedField) {
  struct Case {
    std::u16string wide;
    int result;
    std::string ansi;
  } cases[] = {
      {std::u16string(258, u'p'), 1, std::string(258, 'p')},  // 259 bytes with the NUL
      {std::u16string(259, u'p'), 0, ""},                     // 260 bytes with the NUL
      {kKeyWide, 1, kKeyGbk},
      {u"\\\\?\\hid#vid_0925&pid_1234", 1, "\\\\?\\hid#vid_0925&pid_1234"},
      {u"\U0001F600", 0, ""},  // not in GBK: refused instead of becoming '?'
      {u"a\xD800", 0, ""},     // lone surrogate
  };
  for (const Case& c : cases) {
    char field[300];
    std::memset(field, 'Z', sizeof field);
    ASSERT_EQ(WideToAnsi(c.wide.c_str(), field), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::string(field, 300), std::string(300, 'Z'));
      continue;
    }
    EXPECT_EQ(std::string(field), c.ansi);
    EXPECT_EQ(field[c.ansi.size() + 1], 0);  // length + 1 bytes zero-filled
    EXPECT_EQ(field[c.ansi.size() + 2], 'Z');
  }
}

TEST_F(EncodingsTest, HexDigitsAndHexLines) {
  CTools tools;
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
                                         {'G', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'\xC3', -1}, {'/', -1}};
  for (auto [c, v] : digits) EXPECT_EQ(tools.HexCharValue(c), v) << int(c);

  struct Case {
    const char* hex;
    size_t capacity;
    int result;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0a1B", 2, 1, {0x0A, 0x1B}},
      {"0a1B", 8, 1, {0x0A, 0x1B}},
      {"", 4, 1, {}},
      {"0A1", 8, 0, {}},   // odd
      {"0a1B", 1, 0, {}},  // capacity too small
      {"0G", 8, 0, {}},    // not a digit
      {"1 2 ", 8, 0, {}},
      {"00AA\r", 8, 0, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    size_t len = c.capacity;
    ASSERT_EQ(tools.HexToBytes(c.hex, out, &len), c.result) << c.hex;
    if (c.result == 0) {
      EXPECT_EQ(len, c.capacity) << c.hex;
      EXPECT_EQ(out[0], 0xEE) << c.hex;
    } else {
      EXPECT_EQ(std::vector<uint8_t>(out, out + len), c.bytes) << c.hex;
    }
  }
}

TEST_F(EncodingsTest, WideToNarrowReadsTheCodePageOncePerObject) {
  ::setenv("USECODEPAGE", "65001", 1);
  CTools utf8;
  char out[16];
  ASSERT_EQ(utf8.WideToNarrow(kKeyWide.c_str(), out, 15), 1);
  EXPECT_EQ(std::string(out), kKeyUtf8);
  EXPECT_EQ(utf8.nCodePage, 65001);
  ::setenv("USECODEPAGE", "936", 1);
  ASSERT_EQ(utf8.WideToNarrow(kKeyWide.c_str(), out, 15), 1);
  EXPECT_EQ(std::string(out), kKeyUtf8);  // still the page read at the first call

  struct Case {
    const char* env;  // nullptr: unset
    int codePage;
    std::string narrow;
  } cases[] = {{"936", 936, kKeyGbk}, {nullptr, 0, kKeyGbk}, {"text", 0, kKeyGbk}, {"65001", 65001, kKeyUtf8}};
  for (const Case& c : cases) {
    if (c.env)
      ::setenv("USECODEPAGE", c.env, 1);
    else
      ::unsetenv("USECODEPAGE");
    CTools tools;
    ASSERT_EQ(tools.WideToNarrow(kKeyWide.c_str(), out, 15), 1) << (c.env ? c.env : "unset");
    EXPECT_EQ(tools.nCodePage, c.codePage);
    EXPECT_EQ(std::string(out), c.narrow);
  }
}

TEST_F(EncodingsTest, WideToNarrowNeedsRoomForTheTextNotCountingItsNul) {
  ::setenv("USECODEPAGE", "65001", 1);
  CTools tools;
  char out[8];
  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(tools.WideToNarrow(kKeyWide.c_str(), out, 5), 0);  // six bytes of UTF-8
  EXPECT_EQ(out[0], 'Z');
  EXPECT_EQ(tools.WideToNarrow(kKeyWide.c_str(), out, 6), 1);
  EXPECT_EQ(std::string(out, 7), kKeyUtf8 + '\0');
  CTools latin;
  latin.nCodePage = 1252;
  EXPECT_EQ(latin.WideToNarrow(kKeyWide.c_str(), out, 7), 0);  // not in the code page
  latin.nCodePage = 424242;
  EXPECT_EQ(latin.WideToNarrow(u"a", out, 7), 0);  // no such code page
}

TEST_F(EncodingsTest, SplitStringKeepsTheNonEmptyPiecesInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"A\nB\n\nC", {"A", "B", "C"}},
      {"", {}},
      {"\n\n", {}},
      {"\nA\n", {"A"}},
      {"00A4040000\n80CA9F7F00", {"00A4040000", "80CA9F7F00"}},
  };
  CTools tools;
  for (const Case& c : cases) {
    std::vector<std::string> pieces = {"kept"};
    tools.SplitString(c.text, '\n', pieces);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(pieces, expected) << c.text;
  }
}

TEST_F(EncodingsTest, CodePagesMapToIconvNames) {
  const std::pair<int, std::string> pages[] = {{936, "GBK"}, {65001, "UTF-8"}, {1252, "CP1252"}, {950, "CP950"}, {0, "GBK"}};
  for (auto& [page, name] : pages) EXPECT_EQ(qx::CodePageCharset(page), name) << page;
}

TEST_F(EncodingsTest, TextHelpersFailOnInvalidInputAndLeaveTheOutput) {
  struct Case {
    const char* what;
    std::function<bool(std::string&)> convert;
    bool ok;
    std::string expected;
  } cases[] = {
      {"utf8 to ansi", [](std::string& o) { return qx::Utf8ToAnsi(kKeyUtf8 + "-x", o); }, true, kKeyGbk + "-x"},
      {"ansi to utf8", [](std::string& o) { return qx::AnsiToUtf8(kKeyGbk, o); }, true, kKeyUtf8},
      {"cut utf8", [](std::string& o) { return qx::Utf8ToAnsi("ab\xE5\xAF", o); }, false, ""},
      {"overlong utf8", [](std::string& o) { return qx::Utf8ToAnsi("\xC0\xAF", o); }, false, ""},
      {"utf8 surrogate", [](std::string& o) { return qx::Utf8ToAnsi("\xED\xA0\x80", o); }, false, ""},
      {"not in GBK", [](std::string& o) { return qx::Utf8ToAnsi("\xF0\x9F\x98\x80", o); }, false, ""},
      {"cut GBK", [](std::string& o) { return qx::AnsiToUtf8("ok\xC3", o); }, false, ""},
      {"wide to utf8", [](std::string& o) { return qx::WideToUtf8(u"\U0001F600" + kKeyWide, o); }, true,
       "\xF0\x9F\x98\x80" + kKeyUtf8},
      {"lone surrogate", [](std::string& o) { return qx::WideToUtf8(u"a\xDC00", o); }, false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    ASSERT_EQ(c.convert(out), c.ok) << c.what;
    EXPECT_EQ(out, c.ok ? c.expected : "untouched") << c.what;
  }
  std::u16string wide = u"untouched";
  ASSERT_TRUE(qx::Utf8ToWide("\xF0\x9F\x98\x80" + kKeyUtf8, wide));
  EXPECT_EQ(wide, u"\U0001F600" + kKeyWide);
  EXPECT_FALSE(qx::Utf8ToWide("\xFF", wide));
  EXPECT_EQ(wide, u"\U0001F600" + kKeyWide);
}

}  // namespace
