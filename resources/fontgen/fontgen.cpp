// Builds the key's two screen fonts from Unifont at build time:
//   font16.bin  the full-width font, 22,136 glyphs of 32 bytes in the GBK order of the glyph index
//               (quarters upper-left, upper-right, lower-left, lower-right, 8 column bytes each),
//               stored with the bit order reversed (bit 0 = top row of the page), as the renderer
//               expects; GBK codes without a character stay blank.
//   font8.bin   the half-width table, 128 cells of 16 bytes (8 upper-page columns, 8 lower-page
//               columns, most significant bit at the top), frame pieces in 0x00-0x1F.
// Usage: qx_fontgen UNIFONT_HEX OUT_DIR
#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr size_t kGlyphs = 22136;
constexpr size_t kGapIndex = 7122;

struct UniGlyph {
  bool present = false;
  int width = 0;               // 8 or 16
  std::array<uint16_t, 16> rows{};  // left-aligned: bit 15 is the leftmost column
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseHexFile(const char* path, std::vector<UniGlyph>& glyphs) {
  std::ifstream in(path);
  if (!in) return false;
  glyphs.assign(0x10000, UniGlyph{});
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon > 6) continue;
    unsigned long cp = std::strtoul(line.substr(0, colon).c_str(), nullptr, 16);
    if (cp > 0xFFFF) continue;
    std::string bits = line.substr(colon + 1);
    while (!bits.empty() && (bits.back() == '\r' || bits.back() == ' ')) bits.pop_back();
    UniGlyph g;
    if (bits.size() == 32) {
      g.width = 8;
      for (int r = 0; r < 16; ++r) {
        int hi = HexDigit(bits[2 * r]), lo = HexDigit(bits[2 * r + 1]);
        if (hi < 0 || lo < 0) return false;
        g.rows[r] = static_cast<uint16_t>(((hi << 4) | lo) << 8);
      }
    } else if (bits.size() == 64) {
      g.width = 16;
      for (int r = 0; r < 16; ++r) {
        int v = 0;
        for (int k = 0; k < 4; ++k) {
          int d = HexDigit(bits[4 * r + k]);
          if (d < 0) return false;
          v = (v << 4) | d;
        }
        g.rows[r] = static_cast<uint16_t>(v);
      }
    } else {
      continue;
    }
    g.present = true;
    glyphs[cp] = g;
  }
  return true;
}

bool Pixel(const std::array<uint16_t, 16>& rows, int row, int col) { return (rows[row] >> (15 - col)) & 1; }

// Lead and trail byte of glyph index i, following the index table of the renderer.
bool GbkOfIndex(size_t i, uint8_t& b1, uint8_t& b2) {
  struct Section {
    size_t first;
    int leadFirst, leadCount, trailFirst, trailCount;
  };
  static const Section kSections[] = {
      {0, 0x81, 32, 0x40, 191},    {6112, 0xA1, 7, 0xA1, 94},   {6770, 0xA8, 2, 0x40, 176},
      {7123, 0xAA, 6, 0x40, 97},   {7705, 0xB0, 72, 0x40, 191}, {21457, 0xF8, 7, 0x40, 97},
  };
  for (const Section& s : kSections) {
    size_t count = static_cast<size_t>(s.leadCount) * s.trailCount;
    if (i >= s.first && i < s.first + count) {
      size_t k = i - s.first;
      b1 = static_cast<uint8_t>(s.leadFirst + k / s.trailCount);
      b2 = static_cast<uint8_t>(s.trailFirst + k % s.trailCount);
      return true;
    }
  }
  return false;
}

// The character of a GBK pair, 0 when the pair encodes none.
uint32_t GbkToUnicode(iconv_t cd, uint8_t b1, uint8_t b2) {
  char in[2] = {static_cast<char>(b1), static_cast<char>(b2)};
  uint32_t out = 0;
  char* pin = in;
  size_t inLeft = 2;
  char* pout = reinterpret_cast<char*>(&out);
  size_t outLeft = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &pin, &inLeft, &pout, &outLeft) == static_cast<size_t>(-1) || inLeft != 0 || outLeft != 0) return 0;
  return out;
}

void FullWidthGlyph(const UniGlyph& g, uint8_t out[32]) {
  std::memset(out, 0, 32);
  // Half-width characters sit in the middle of the full-width cell.
  int shift = g.width == 8 ? 4 : 0;
  for (int quarter = 0; quarter < 4; ++quarter) {
    int rowBase = (quarter / 2) * 8;
    int colBase = (quarter % 2) * 8;
    for (int x = 0; x < 8; ++x) {
      int srcCol = colBase + x - shift;
      if (srcCol < 0 || srcCol >= g.width) continue;
      uint8_t b = 0;
      for (int r = 0; r < 8; ++r)
        if (Pixel(g.rows, rowBase + r, srcCol)) b |= static_cast<uint8_t>(1u << r);  // stored reversed
      out[quarter * 8 + x] = b;
    }
  }
}

// An 8 x 16 picture given as 16 row bytes (bit 7 = leftmost column) in the cell's column layout.
void CellFromRows(const uint8_t rows[16], uint8_t out[16]) {
  for (int x = 0; x < 8; ++x) {
    uint8_t up = 0, low = 0;
    for (int r = 0; r < 8; ++r) {
      if ((rows[r] >> (7 - x)) & 1) up |= static_cast<uint8_t>(0x80u >> r);
      if ((rows[8 + r] >> (7 - x)) & 1) low |= static_cast<uint8_t>(0x80u >> r);
    }
    out[x] = up;
    out[8 + x] = low;
  }
}

// Frame pieces: lines through the middle of the cell (row 7, column 3) and where they meet.
void FramePiece(uint8_t code, uint8_t rows[16]) {
  std::memset(rows, 0, 16);
  enum : unsigned { kLeft = 1, kRight = 2, kUp = 4, kDown = 8 };
  static const unsigned kArms[32] = {
      0,                               // 0x00 blank
      kLeft | kRight,                  // 0x01 horizontal line
      kUp | kDown,                     // 0x02 vertical line
      kRight | kDown,                  // 0x03 upper-left corner
      kLeft | kDown,                   // 0x04 upper-right corner
      kRight | kUp,                    // 0x05 lower-left corner
      kLeft | kUp,                     // 0x06 lower-right corner
      kUp | kDown | kRight,            // 0x07 tee to the right
      kUp | kDown | kLeft,             // 0x08 tee to the left
      kLeft | kRight | kDown,          // 0x09 tee downwards
      kLeft | kRight | kUp,            // 0x0A tee upwards
      kLeft | kRight | kUp | kDown,    // 0x0B cross
  };
  unsigned arms = code < 32 ? kArms[code] : 0;
  const int midRow = 7, midCol = 3;
  for (int x = 0; x < 8; ++x) {
    bool on = ((arms & kLeft) && x <= midCol) || ((arms & kRight) && x >= midCol);
    if (on) rows[midRow] |= static_cast<uint8_t>(0x80u >> x);
  }
  for (int r = 0; r < 16; ++r) {
    bool on = ((arms & kUp) && r <= midRow) || ((arms & kDown) && r >= midRow);
    if (on) rows[r] |= static_cast<uint8_t>(0x80u >> midCol);
  }
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << "usage: qx_fontgen UNIFONT_HEX OUT_DIR\n"
                 "Writes font16.bin (full-width, GBK order) and font8.bin (half-width) for the key's screen.\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: qx_fontgen UNIFONT_HEX OUT_DIR\n";
    return 2;
  }
  std::vector<UniGlyph> glyphs;
  if (!ParseHexFile(argv[1], glyphs)) {
    std::cerr << "qx_fontgen: cannot read " << argv[1] << "\n";
    return 1;
  }
  iconv_t cd = iconv_open("UTF-32LE", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::cerr << "qx_fontgen: no GBK conversion\n";
    return 1;
  }
  std::vector<uint8_t> font16(kGlyphs * 32, 0);
  size_t drawn = 0;
  for (size_t i = 0; i < kGlyphs; ++i) {
    uint8_t b1 = 0, b2 = 0;
    if (i == kGapIndex || !GbkOfIndex(i, b1, b2)) continue;
    uint32_t cp = GbkToUnicode(cd, b1, b2);
    if (cp == 0 || cp > 0xFFFF || !glyphs[cp].present) continue;
    FullWidthGlyph(glyphs[cp], &font16[i * 32]);
    ++drawn;
  }
  iconv_close(cd);
  if (drawn < 20000) {
    std::cerr << "qx_fontgen: only " << drawn << " full-width glyphs found\n";
    return 1;
  }

  std::vector<uint8_t> font8(128 * 16, 0);
  for (int c = 0; c < 128; ++c) {
    uint8_t rows[16] = {};
    if (c < 0x20) {
      FramePiece(static_cast<uint8_t>(c), rows);
    } else if (c < 0x7F && c != 0x20 && glyphs[c].present) {
      for (int r = 0; r < 16; ++r) rows[r] = static_cast<uint8_t>(glyphs[c].rows[r] >> 8);
    }
    CellFromRows(rows, &font8[c * 16]);
  }
  // The key's own screens draw "1" with a thin stem on column 3, a flag at columns 1-2 and a foot
  // from column 1 to 5; customers compare the two, so this glyph is pinned instead of Unifont's
  // (which puts the stem on column 4 and has a longer flag).
  static const uint8_t kOne[16] = {0x00, 0x00, 0x00, 0x10, 0x70, 0x10, 0x10, 0x10,
                                   0x10, 0x10, 0x10, 0x10, 0x10, 0x7C, 0x00, 0x00};
  CellFromRows(kOne, &font8[0x31 * 16]);

  std::string dir = argv[2];
  if (!WriteFile(dir + "/font16.bin", font16) || !WriteFile(dir + "/font8.bin", font8)) {
    std::cerr << "qx_fontgen: cannot write into " << dir << "\n";
    return 1;
  }
  return 0;
}
