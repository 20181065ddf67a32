#pragma once
// Text on the key's 128 x 64 screen: four lines of 16 half-width cells (8 x 16), GBK text, drawn
// on the PC and written to the key in blocks of 128 column bytes.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/status.h"

class CUKey;

namespace qx {

inline constexpr size_t kScreenLineChars = 16;   // bytes of GBK text per line
inline constexpr size_t kScreenLines = 4;
inline constexpr size_t kScreenTextBytes = kScreenLineChars * kScreenLines;
inline constexpr size_t kLineBitmapBytes = 256;  // 8 blocks of 32 bytes (two cells, two pages)
inline constexpr size_t kDisplayBlockBytes = 128;

// GBK's second bytes: 0x40 to 0xFE without 0x7F.
inline bool IsGbkTrailByte(uint8_t b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

// Renders 16 bytes of GBK text into a line bitmap. Block k covers cells 2k and 2k+1: upper page of
// cell 2k, upper page of cell 2k+1, lower page of cell 2k, lower page of cell 2k+1 (8 bytes each).
// False when a font is missing or a two-byte character has no glyph.
bool RenderLine(const uint8_t text[kScreenLineChars], uint8_t bitmap[kLineBitmapBytes]);

// Where display blocks go: the key's display-write command, or a test's recorder.
using DisplayBlockWriter = std::function<Status(uint8_t page, uint8_t column, const uint8_t block[kDisplayBlockBytes])>;

// Writes text (0 to 16 bytes, padded with NUL) to screen line (0 to 3): its left half at page
// 2 x line, column 0, its right half at column 64. 1 for a missing or too long text, a line off the
// screen or a failed render (nothing written); otherwise 0 once both writes were issued.
Status WriteScreenLine(const DisplayBlockWriter& write, const uint8_t* text, size_t length, int line);
// Writes 64 bytes (four lines) after rendering all of them; 1 with nothing written when one line
// does not render, else 0 after the eight writes (left and right half of lines 0 to 3 in order).
Status WriteFullScreen(const DisplayBlockWriter& write, const uint8_t* text);

// The same through the key's display-write command; a missing key is refused with 1.
Status WriteScreenLine(CUKey* key, const uint8_t* text, size_t length, int line);
Status WriteFullScreen(CUKey* key, const uint8_t* text);

}  // namespace qx
