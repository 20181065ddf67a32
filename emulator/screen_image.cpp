/*
 * Renders the key's screen buffer, one byte per pixel, as a grey PNG or as ASCII art. ScreenPng
 * scales each pixel into a square block, surrounds the picture with a dark border and builds the
 * PNG by hand. It writes filter-byte rows, a zlib stream of stored deflate blocks ending in an
 * Adler-32, and chunks that each close with a CRC-32. Both renderers draw every pixel unlit when
 * the buffer is not exactly width × height bytes.
 */
#include "emulator/screen_image.h"

#include <algorithm>

#include "emulator/card.h"

namespace qx::emu {
namespace {

// PNG and zlib store these integers big-endian.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  // This is the reflected CRC-32 with polynomial 0xEDB88320 and an all-ones preset and final xor,
  // as PNG requires. The mask applies the polynomial only when the low bit is 1.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

void Chunk(std::vector<uint8_t>& png, const char type[4], const std::vector<uint8_t>& data) {
  Put32(png, static_cast<uint32_t>(data.size()));
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length field.
  Put32(png, Crc32(png.data() + start, png.size() - start));
}

// A zlib stream of stored (uncompressed) deflate blocks: the picture is small, and no library is
// needed.
std::vector<uint8_t> StoredZlib(const std::vector<uint8_t>& raw) {
  // 0x78 selects deflate with a 32K window, and 0x7801 is a multiple of 31 (31 × 991), as the
  // header check requires.
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t pos = 0;
  do {
    // Stored blocks hold at most 65535 bytes. An empty raw still gets one empty final block.
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    // The block header byte carries BFINAL in bit 0 and BTYPE 00 for stored.
    z.push_back(last ? 1 : 0);
    // LEN is written little-endian, followed by its one's complement NLEN.
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos), raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  // The Adler-32 of the uncompressed data closes the stream.
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Put32(z, (b << 16) | a);
  return z;
}

}  // namespace

std::vector<uint8_t> ScreenPng(const std::vector<uint8_t>& pixels, int scale) {
  if (scale < 1) scale = 1;
  // For example, scale 3 gives a 6-pixel border and a width of kScreenWidth × 3 + 12.
  const int border = 2 * scale;
  const int w = static_cast<int>(kScreenWidth) * scale + 2 * border;
  const int h = static_cast<int>(kScreenHeight) * scale + 2 * border;
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>((w + 1) * h));
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < w; ++x) {
      // Integer division truncates toward zero, so x − border = −1 with scale 2 still gives sx =
      // 0. The inside test therefore checks x >= border.
      int sx = (x - border) / scale;
      int sy = (y - border) / scale;
      bool inside = x >= border && y >= border && sx < int(kScreenWidth) && sy < int(kScreenHeight);
      bool lit = inside && pixels.size() == kScreenWidth * kScreenHeight && pixels[sy * kScreenWidth + sx];
      // Grey levels: 0x40 for the border, 0x10 for a lit pixel and 0xD8 for an unlit one.
      raw.push_back(!inside ? 0x40 : (lit ? 0x10 : 0xD8));
    }
  }
  std::vector<uint8_t> z = StoredZlib(raw);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  Put32(ihdr, static_cast<uint32_t>(w));
  Put32(ihdr, static_cast<uint32_t>(h));
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

std::string ScreenText(const std::vector<uint8_t>& pixels) {
  // The text picture is framed with + corners, - edges and | sides around # lit and . unlit
  // pixels.
  std::string out = "+" + std::string(kScreenWidth, '-') + "+\n";
  for (size_t y = 0; y < kScreenHeight; ++y) {
    out += '|';
    for (size_t x = 0; x < kScreenWidth; ++x) {
      bool lit = pixels.size() == kScreenWidth * kScreenHeight && pixels[y * kScreenWidth + x];
      out += lit ? '#' : '.';
    }
    out += "|\n";
  }
  out += "+" + std::string(kScreenWidth, '-') + "+\n";
  return out;
}

}  // namespace qx::emu
