#include "emulator/screen_image.h"

#include <zlib.h>

#include "emulator/card.h"

namespace qx::emu {
namespace {

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Chunk(std::vector<uint8_t>& png, const char type[4], const std::vector<uint8_t>& data) {
  Put32(png, static_cast<uint32_t>(data.size()));
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  uLong crc = crc32(0L, png.data() + start, static_cast<uInt>(png.size() - start));
  Put32(png, static_cast<uint32_t>(crc));
}

}  // namespace

std::vector<uint8_t> ScreenPng(const std::vector<uint8_t>& pixels, int scale) {
  if (scale < 1) scale = 1;
  const int border = 2 * scale;
  const int w = static_cast<int>(kScreenWidth) * scale + 2 * border;
  const int h = static_cast<int>(kScreenHeight) * scale + 2 * border;
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>((w + 1) * h));
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < w; ++x) {
      int sx = (x - border) / scale;
      int sy = (y - border) / scale;
      bool inside = x >= border && y >= border && sx < int(kScreenWidth) && sy < int(kScreenHeight);
      bool lit = inside && pixels.size() == kScreenWidth * kScreenHeight && pixels[sy * kScreenWidth + sx];
      raw.push_back(!inside ? 0x40 : (lit ? 0x10 : 0xD8));
    }
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return {};
  z.resize(zlen);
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
