#include "ukey/screen_text.h"

#include <cstring>

#include "resources/resources.h"
#include "ukey/gbk_font.h"

namespace qx {
namespace {

constexpr size_t kCellBytes = 16;
constexpr size_t kHalfWidthCells = 128;

// Offset in the line bitmap of the upper-page slot of cell i; the lower-page slot is 16 bytes on.
size_t UpperSlot(size_t cell) { return (cell / 2) * 32 + (cell % 2) * 8; }

const uint8_t* HalfWidthFont() {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!FindResource(kResourceTypeFont, kResourceHalfWidthFont, &data, &size) || size < kHalfWidthCells * kCellBytes)
    return nullptr;
  return data;
}

}  // namespace

bool RenderLine(const uint8_t text[kScreenLineChars], uint8_t bitmap[kLineBitmapBytes]) {
  std::memset(bitmap, 0, kLineBitmapBytes);
  const uint8_t* half = HalfWidthFont();
  CGBK gbk;
  if (half == nullptr || !gbk.Load()) return false;

  bool pending = false;
  uint8_t lead = 0;
  for (size_t i = 0; i < kScreenLineChars; ++i) {
    uint8_t c = text[i];
    // A GBK character may end in a byte below 0x80 (0x40 to 0x7E); after a lead byte such a byte is
    // the character's second half, never a character of its own.
    bool pairs = pending && (c >= 0x80 || IsGbkTrailByte(c));
    if (c < 0x80 && !pairs) {
      // A pending lead byte stays pending across a half-width character.
      const uint8_t* cell = half + c * kCellBytes;
      std::memcpy(bitmap + UpperSlot(i), cell, 8);
      std::memcpy(bitmap + UpperSlot(i) + 16, cell + 8, 8);
    } else if (!pending) {
      lead = c;
      pending = true;
    } else {
      pending = false;
      uint8_t glyph[CGBK::kGlyphBytes];
      if (!gbk.GetGlyph(lead, c, glyph)) return false;
      size_t left = UpperSlot(i - 1), right = UpperSlot(i);
      std::memcpy(bitmap + left, glyph, 8);
      std::memcpy(bitmap + right, glyph + 8, 8);
      std::memcpy(bitmap + left + 16, glyph + 16, 8);
      std::memcpy(bitmap + right + 16, glyph + 24, 8);
    }
  }
  return true;
}

Status WriteScreenLine(const DisplayBlockWriter& write, const uint8_t* text, size_t length, int line) {
  if (text == nullptr || length > kScreenLineChars || line < 0 || line >= static_cast<int>(kScreenLines))
    return kRefused;
  uint8_t padded[kScreenLineChars] = {};
  std::memcpy(padded, text, length);
  uint8_t bitmap[kLineBitmapBytes];
  if (!RenderLine(padded, bitmap)) return kRefused;
  const uint8_t page = static_cast<uint8_t>(2 * line);
  write(page, 0, bitmap);
  write(page, 64, bitmap + kDisplayBlockBytes);
  return kOk;
}

Status WriteFullScreen(const DisplayBlockWriter& write, const uint8_t* text) {
  if (text == nullptr) return kRefused;
  uint8_t bitmaps[kScreenLines][kLineBitmapBytes];
  for (size_t l = 0; l < kScreenLines; ++l)
    if (!RenderLine(text + l * kScreenLineChars, bitmaps[l])) return kRefused;
  for (size_t chunk = 0; chunk < 2 * kScreenLines; ++chunk) {
    const uint8_t page = static_cast<uint8_t>((chunk / 2) * 2);
    const uint8_t column = static_cast<uint8_t>((chunk % 2) * 64);
    write(page, column, bitmaps[chunk / 2] + (chunk % 2) * kDisplayBlockBytes);
  }
  return kOk;
}

}  // namespace qx
