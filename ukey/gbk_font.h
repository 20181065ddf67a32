#pragma once
// The full-width font of the key's screen: 16 x 16 glyphs in GBK order, read from the program's
// resource "Dat" 170. The holder does not own the font memory.
#include <cstddef>
#include <cstdint>

class CGBK {
 public:
  static constexpr size_t kGlyphBytes = 32;
  static constexpr size_t kGlyphCount = 22136;

  CGBK() = default;
  virtual ~CGBK() = default;

  // Finds the font resource; false (and nothing held) when the program lacks it or it is too short.
  bool Load();
  // Holds a font given by the caller (size in bytes); false when data is null.
  bool Attach(const uint8_t* data, size_t size);

  // Glyph index of a GBK pair, -1 for a lead byte outside the table. The trail byte is used as it
  // comes. Index 7122 lies between two sections and holds a blank glyph.
  static int GlyphIndex(uint8_t lead, uint8_t trail);
  // The 32 glyph bytes in screen bit order (quarters upper-left, upper-right, lower-left,
  // lower-right); false when the pair has no index or its glyph lies outside the loaded font.
  bool GetGlyph(uint8_t lead, uint8_t trail, uint8_t out[kGlyphBytes]) const;

  const uint8_t* Font() const { return m_pFont; }
  size_t Size() const { return m_nSize; }

 private:
  const uint8_t* m_pFont = nullptr;
  size_t m_nSize = 0;
};

namespace qx {
// Bit 0 becomes bit 7, bit 1 bit 6, and so on.
uint8_t ReverseBits(uint8_t b);
}  // namespace qx
