// The key's screen text: fonts, glyph lookup, line bitmaps and the display writes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "resources/resources.h"
#include "base/bytes.h"
#include "ukey/gbk_font.h"
#include "ukey/screen_text.h"

namespace {

using Line = std::array<uint8_t, 16>;

Line MakeLine(const std::string& bytes) {
  Line l{};
  std::memcpy(l.data(), bytes.data(), std::min<size_t>(bytes.size(), 16));
  return l;
}

// Reads a pixel of a line bitmap as the screen shows it: row 0-15, column 0-127.
bool PixelAt(const uint8_t* bitmap, int row, int col) {
  int cell = col / 8, x = col % 8, page = row / 8;
  int offset = (cell / 2) * 32 + (cell % 2) * 8 + page * 16 + x;
  return (bitmap[offset] >> (7 - row % 8)) & 1;
}

// Unifont's pictures of the characters the cases draw: the screen must show exactly these.
class Unifont {
 public:
  static const Unifont& Get() {
    static Unifont u;
    return u;
  }
  // Pixel (row, col) of code point cp drawn in a cell of width 8 or 16.
  bool Pixel(uint32_t cp, int row, int col) const {
    const std::string& hex = glyphs_.at(cp);
    int width = hex.size() == 64 ? 16 : 8;
    int digitsPerRow = width / 4;
    int v = std::stoi(hex.substr(row * digitsPerRow, digitsPerRow), nullptr, 16);
    return (v >> (width - 1 - col)) & 1;
  }

 private:
  Unifont() {
    std::ifstream in("/usr/share/unifont/unifont.hex");
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      glyphs_[std::stoul(line.substr(0, colon), nullptr, 16)] = line.substr(colon + 1);
    }
  }
  std::map<uint32_t, std::string> glyphs_;
};

// What one cell range of the line should show: a character of Unifont from cell `cell` on, as wide
// as `cells` (1 or 2); everything not covered must be blank.
struct Shown {
  int cell;
  uint32_t cp;
  int cells;
};

struct RenderCase {
  const char* name;
  std::string text;  // up to 16 bytes, NUL-padded
  bool renders;
  std::vector<Shown> shown;
};

const std::string kGbk8 = "\xD6\xD0\xCE\xC4\xBA\xBA\xD7\xD6\xCF\xD4\xCA\xBE\xB2\xE2\xCA\xD4";  // 中文汉字显示测试
const uint32_t kCjk8[8] = {0x4E2D, 0x6587, 0x6C49, 0x5B57, 0x663E, 0x793A, 0x6D4B, 0x8BD5};

std::vector<Shown> Ascii(const std::string& s, int from = 0) {
  std::vector<Shown> v;
  for (size_t i = 0; i < s.size(); ++i) v.push_back({from + static_cast<int>(i), static_cast<uint8_t>(s[i]), 1});
  return v;
}

std::vector<RenderCase> RenderCases() {
  std::vector<RenderCase> cases;
  cases.push_back({"sixteen_ascii_fill_the_line", "ABCDEFGHIJKLMNOP", true, Ascii("ABCDEFGHIJKLMNOP")});
  {
    std::vector<Shown> s;
    for (int k = 0; k < 8; ++k) s.push_back({2 * k, kCjk8[k], 2});
    cases.push_back({"eight_cjk_characters_one_per_block", kGbk8, true, s});
  }
  {
    std::vector<Shown> s = Ascii("A");
    for (int k = 0; k < 7; ++k) s.push_back({1 + 2 * k, kCjk8[k], 2});
    cases.push_back({"cjk_at_odd_position_straddles_blocks", "A" + kGbk8.substr(0, 14) + "Z", true, s});
    cases.back().shown.push_back({15, 'Z', 1});
  }
  cases.push_back({"lone_lead_byte_at_the_end_stays_blank", "ABCDEFGHIJKLMNO\xD6", true, Ascii("ABCDEFGHIJKLMNO")});
  // A lead byte waits across a half-width character; the glyph then covers that character's cell.
  cases.push_back({"lead_byte_pending_across_punctuation", std::string("\xD6" "-" "\xD0" "BC"), true,
                   {{1, 0x4E2D, 2}, {3, 'B', 1}, {4, 'C', 1}}});
  // GBK characters whose second byte is below 0x80 are drawn whole, not as a glyph half and a letter.
  cases.push_back({"second_byte_below_0x80", std::string("X\x81\x40\x81\x7E" "Y"), true,
                   {{0, 'X', 1}, {1, 0x4E02, 2}, {3, 0x4E8A, 2}, {5, 'Y', 1}}});
  cases.push_back({"gap_index_between_sections_is_blank", std::string("X\xA9\xF0Y"), true, {{0, 'X', 1}, {3, 'Y', 1}}});
  cases.push_back({"lead_byte_0x80_fails", std::string("AB\x80\xA1"), false, {}});
  cases.push_back({"lead_byte_0xFF_fails", std::string("\xFF\xA1"), false, {}});
  // Trail bytes are not range-checked by the index rule; one that points past the font must fail.
  cases.push_back({"trail_byte_past_the_font_fails", std::string("\xFE\xFF"), false, {}});
  return cases;
}

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderLineTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderLineTest, ShowsUnifontPicturesInTheirCells) {
  const RenderCase& c = GetParam();
  Line text = MakeLine(c.text);
  uint8_t bitmap[qx::kLineBitmapBytes];
  ASSERT_EQ(qx::RenderLine(text.data(), bitmap), c.renders);
  if (!c.renders) return;
  const Unifont& u = Unifont::Get();
  for (int row = 0; row < 16; ++row) {
    for (int col = 0; col < 128; ++col) {
      bool expected = false;
      for (const Shown& s : c.shown) {
        if (col >= s.cell * 8 && col < (s.cell + s.cells) * 8) {
          // "1" is the one half-width glyph pinned apart from Unifont (checked on its own below).
          expected = s.cp == '1' ? PixelAt(bitmap, row, col) : u.Pixel(s.cp, row, col - s.cell * 8);
        }
      }
      ASSERT_EQ(PixelAt(bitmap, row, col), expected) << "row " << row << " column " << col;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderLineTest, testing::ValuesIn(RenderCases()),
                         [](const testing::TestParamInfo<RenderCase>& i) { return std::string(i.param.name); });

TEST(RenderLine, DigitOneIsTheKeysOwnGlyph) {
  Line text = MakeLine("1");
  uint8_t bitmap[qx::kLineBitmapBytes];
  ASSERT_TRUE(qx::RenderLine(text.data(), bitmap));
  uint8_t cell[16];
  std::memcpy(cell, bitmap, 8);
  std::memcpy(cell + 8, bitmap + 16, 8);
  EXPECT_EQ(qx::ToHex(cell, 16), "0008081F00000000000404FC04040000");
}

TEST(RenderLine, EvenCjkGlyphIsTheFontEntryBitReversed) {
  const uint8_t* font = nullptr;
  size_t size = 0;
  ASSERT_TRUE(qx::FindResource("Dat", 170, &font, &size));
  ASSERT_EQ(size, 708352u);
  Line text = MakeLine(kGbk8);
  uint8_t bitmap[qx::kLineBitmapBytes];
  ASSERT_TRUE(qx::RenderLine(text.data(), bitmap));
  const size_t index = 7705 + (0xD6 - 0xB0) * 191 + (0xD0 - 0x40);  // 中
  for (size_t k = 0; k < 32; ++k) EXPECT_EQ(bitmap[k], qx::ReverseBits(font[index * 32 + k])) << k;
}

TEST(GbkFont, IndexTableSectionBounds) {
  struct {
    uint8_t lead, trail;
    int index;
  } cases[] = {
      {0x81, 0x40, 0},     {0xA0, 0xFE, 6111},  {0xA1, 0xA1, 6112},  {0xA7, 0xFE, 6769},
      {0xA8, 0x40, 6770},  {0xA9, 0xEF, 7121},  {0xA9, 0xF0, 7122},  {0xAA, 0x40, 7123},
      {0xAF, 0xA0, 7704},  {0xB0, 0x40, 7705},  {0xF7, 0xFE, 21456}, {0xF8, 0x40, 21457},
      {0xFE, 0xA0, 22135}, {0x80, 0x40, -1},    {0xFF, 0x40, -1},    {0x7F, 0x80, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CGBK::GlyphIndex(c.lead, c.trail), c.index) << std::hex << int(c.lead) << " " << int(c.trail);
}

TEST(GbkFont, LookupWithoutFontFailsAndBitsAreReversed) {
  CGBK empty;
  uint8_t glyph[32];
  EXPECT_FALSE(empty.GetGlyph(0xB0, 0xA1, glyph));
  std::vector<uint8_t> font(CGBK::kGlyphCount * 32, 0);
  font[5 * 32] = 0x01;
  font[5 * 32 + 31] = 0xC2;
  CGBK held;
  ASSERT_TRUE(held.Attach(font.data(), font.size()));
  ASSERT_TRUE(held.GetGlyph(0x81, 0x45, glyph));
  EXPECT_EQ(glyph[0], 0x80);
  EXPECT_EQ(glyph[31], 0x43);
  EXPECT_FALSE(held.GetGlyph(0xFE, 0xFF, glyph));
}

TEST(Resources, UnknownResourceIsAbsentNotEmpty) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
  size_t size = 7;
  EXPECT_FALSE(qx::FindResource("Dat", 171, &data, &size));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(qx::FindResource("dat", 170, &data, &size));
}

struct Write {
  uint8_t page, column;
  std::vector<uint8_t> block;
};

class DisplayRecorder {
 public:
  qx::DisplayBlockWriter Writer(qx::Status answer = qx::kOk) {
    return [this, answer](uint8_t page, uint8_t column, const uint8_t* block) {
      writes.push_back({page, column, std::vector<uint8_t>(block, block + qx::kDisplayBlockBytes)});
      return answer;
    };
  }
  std::vector<Write> writes;
};

TEST(ScreenWrite, OneLineGoesToItsPagesInTwoHalves) {
  DisplayRecorder rec;
  const std::string text = "12345678" + kGbk8.substr(0, 8);
  ASSERT_EQ(qx::WriteScreenLine(rec.Writer(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), 2), qx::kOk);
  ASSERT_EQ(rec.writes.size(), 2u);
  uint8_t bitmap[qx::kLineBitmapBytes];
  ASSERT_TRUE(qx::RenderLine(reinterpret_cast<const uint8_t*>(text.data()), bitmap));
  EXPECT_EQ(rec.writes[0].page, 4);
  EXPECT_EQ(rec.writes[0].column, 0);
  EXPECT_EQ(rec.writes[0].block, std::vector<uint8_t>(bitmap, bitmap + 128));
  EXPECT_EQ(rec.writes[1].page, 4);
  EXPECT_EQ(rec.writes[1].column, 64);
  EXPECT_EQ(rec.writes[1].block, std::vector<uint8_t>(bitmap + 128, bitmap + 256));
}

TEST(ScreenWrite, RefusedLinesSendNothing) {
  const std::string seventeen(17, 'A');
  const std::string badLead = "\x80\xA1";
  struct {
    const char* name;
    const uint8_t* text;
    size_t length;
    int line;
  } cases[] = {
      {"17 bytes", reinterpret_cast<const uint8_t*>(seventeen.data()), 17, 0},
      {"missing text", nullptr, 0, 0},
      {"line off the screen", reinterpret_cast<const uint8_t*>(seventeen.data()), 4, 4},
      {"negative line", reinterpret_cast<const uint8_t*>(seventeen.data()), 4, -1},
      {"lead byte outside the table", reinterpret_cast<const uint8_t*>(badLead.data()), 2, 1},
  };
  for (const auto& c : cases) {
    DisplayRecorder rec;
    EXPECT_EQ(qx::WriteScreenLine(rec.Writer(), c.text, c.length, c.line), qx::kRefused) << c.name;
    EXPECT_TRUE(rec.writes.empty()) << c.name;
  }
}

TEST(ScreenWrite, ShortLineIsPaddedAndWriteStatusesIgnored) {
  DisplayRecorder rec;
  ASSERT_EQ(qx::WriteScreenLine(rec.Writer(0x8010001F), reinterpret_cast<const uint8_t*>(""), 0, 3), qx::kOk);
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[0].page, 6);
  // NUL cells are blank.
  EXPECT_EQ(rec.writes[0].block, std::vector<uint8_t>(128, 0));
}

TEST(ScreenWrite, FullScreenWritesEightChunksInOrder) {
  std::string text = "Line0-----------" + kGbk8 + "ABCDEFGHIJKLMNOP" + "               1";
  DisplayRecorder rec;
  ASSERT_EQ(qx::WriteFullScreen(rec.Writer(), reinterpret_cast<const uint8_t*>(text.data())), qx::kOk);
  ASSERT_EQ(rec.writes.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    uint8_t bitmap[qx::kLineBitmapBytes];
    ASSERT_TRUE(qx::RenderLine(reinterpret_cast<const uint8_t*>(text.data()) + 16 * (i / 2), bitmap));
    EXPECT_EQ(rec.writes[i].page, (i / 2) * 2) << i;
    EXPECT_EQ(rec.writes[i].column, (i % 2) * 64) << i;
    EXPECT_EQ(rec.writes[i].block, std::vector<uint8_t>(bitmap + (i % 2) * 128, bitmap + (i % 2) * 128 + 128)) << i;
  }
}

TEST(ScreenWrite, FullScreenWithOneBadLineSendsNothing) {
  std::string text = std::string(48, 'A') + "AAAAAAAAAAAAAA\xFF\xA1";
  DisplayRecorder rec;
  EXPECT_EQ(qx::WriteFullScreen(rec.Writer(), reinterpret_cast<const uint8_t*>(text.data())), qx::kRefused);
  EXPECT_TRUE(rec.writes.empty());
  EXPECT_EQ(qx::WriteFullScreen(rec.Writer(), nullptr), qx::kRefused);
}

}  // namespace
