#include "artgen/gif_writer.h"

#include <algorithm>
#include <cstdio>

namespace qx::art {
namespace {

class Out {
 public:
  void Byte(uint8_t b) { data.push_back(b); }
  void Word(uint16_t w) {
    Byte(static_cast<uint8_t>(w & 0xFF));
    Byte(static_cast<uint8_t>(w >> 8));
  }
  void Text(const char* s) {
    while (*s) Byte(static_cast<uint8_t>(*s++));
  }
  std::vector<uint8_t> data;
};

// The image data with 8-bit literal codes of 9 bits each. A clear code comes before the decoder's
// table would grow past 9 bits, so no code ever needs more: larger files, but no string table.
std::vector<uint8_t> LzwLiterals(const std::vector<uint8_t>& pixels) {
  constexpr uint32_t kClear = 256, kEnd = 257, kWidth = 9, kRun = 250;
  std::vector<uint8_t> bytes;
  uint32_t acc = 0, bits = 0;
  auto put = [&](uint32_t code) {
    acc |= code << bits;
    bits += kWidth;
    while (bits >= 8) {
      bytes.push_back(static_cast<uint8_t>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (i % kRun == 0) put(kClear);
    put(pixels[i]);
  }
  put(kEnd);
  if (bits > 0) bytes.push_back(static_cast<uint8_t>(acc & 0xFF));
  return bytes;
}

}  // namespace

bool WriteGif(const std::string& path, uint16_t width, uint16_t height, const std::vector<uint32_t>& palette,
              const std::vector<GifFrame>& frames) {
  if (palette.empty() || palette.size() > 256 || frames.empty()) return false;
  Out o;
  o.Text("GIF89a");
  o.Word(width);
  o.Word(height);
  o.Byte(0xF7);  // global table of 256 entries, 8 bits of colour resolution
  o.Byte(0);
  o.Byte(0);
  for (size_t i = 0; i < 256; ++i) {
    uint32_t c = i < palette.size() ? palette[i] : 0;
    o.Byte(static_cast<uint8_t>(c >> 16));
    o.Byte(static_cast<uint8_t>(c >> 8));
    o.Byte(static_cast<uint8_t>(c));
  }
  // Loop for ever.
  o.Byte(0x21);
  o.Byte(0xFF);
  o.Byte(11);
  o.Text("NETSCAPE2.0");
  o.Byte(3);
  o.Byte(1);
  o.Word(0);
  o.Byte(0);
  for (const GifFrame& f : frames) {
    if (f.pixels.size() != static_cast<size_t>(width) * height) return false;
    for (uint8_t p : f.pixels)
      if (p >= palette.size()) return false;
    o.Byte(0x21);
    o.Byte(0xF9);
    o.Byte(4);
    o.Byte(0x04);  // keep the frame in place
    o.Word(f.delayCs);
    o.Byte(0);
    o.Byte(0);
    o.Byte(0x2C);
    o.Word(0);
    o.Word(0);
    o.Word(width);
    o.Word(height);
    o.Byte(0);
    o.Byte(8);  // minimum code size
    std::vector<uint8_t> lzw = LzwLiterals(f.pixels);
    for (size_t i = 0; i < lzw.size(); i += 255) {
      size_t n = std::min<size_t>(255, lzw.size() - i);
      o.Byte(static_cast<uint8_t>(n));
      o.data.insert(o.data.end(), lzw.begin() + static_cast<long>(i), lzw.begin() + static_cast<long>(i + n));
    }
    o.Byte(0);
  }
  o.Byte(0x3B);
  std::FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return false;
  bool ok = std::fwrite(o.data.data(), 1, o.data.size(), fp) == o.data.size();
  return std::fclose(fp) == 0 && ok;
}

}  // namespace qx::art
