#include "ukey/gbk_font.h"

#include "resources/resources.h"
#include "support/trace.h"

namespace qx {

uint8_t ReverseBits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

}  // namespace qx

bool CGBK::Load() {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!qx::FindResource(qx::kResourceTypeDat, qx::kResourceFullWidthFont, &data, &size) ||
      size < kGlyphCount * kGlyphBytes) {
    // Without the font every Chinese character would come out blank; say so instead.
    qx::TraceLine(qx::kTraceError, "CGBK::Load: the full-width font (resource Dat %d) is missing or short (%zu bytes)",
                  qx::kResourceFullWidthFont, size);
    m_pFont = nullptr;
    m_nSize = 0;
    return false;
  }
  return Attach(data, size);
}

bool CGBK::Attach(const uint8_t* data, size_t size) {
  if (data == nullptr) return false;
  m_pFont = data;
  m_nSize = size;
  return true;
}

int CGBK::GlyphIndex(uint8_t b1, uint8_t b2) {
  if (b1 >= 0x81 && b1 <= 0xA0) return (b1 - 0x81) * 191 + (b2 - 0x40);
  if (b1 >= 0xA1 && b1 <= 0xA7) return 6112 + (b1 - 0xA1) * 94 + (b2 - 0xA1);
  if (b1 >= 0xA8 && b1 <= 0xA9) return 6770 + (b1 - 0xA8) * 176 + (b2 - 0x40);
  if (b1 >= 0xAA && b1 <= 0xAF) return 7123 + (b1 - 0xAA) * 97 + (b2 - 0x40);
  if (b1 >= 0xB0 && b1 <= 0xF7) return 7705 + (b1 - 0xB0) * 191 + (b2 - 0x40);
  if (b1 >= 0xF8 && b1 <= 0xFE) return 21457 + (b1 - 0xF8) * 97 + (b2 - 0x40);
  return -1;
}

bool CGBK::GetGlyph(uint8_t lead, uint8_t trail, uint8_t out[kGlyphBytes]) const {
  int index = GlyphIndex(lead, trail);
  // A trail byte outside its section's range moves the index into a neighbour or, in the last
  // sections, past the end of the font: such an index is refused instead of read.
  if (index < 0 || m_pFont == nullptr) return false;
  size_t offset = static_cast<size_t>(index) * kGlyphBytes;
  if (offset + kGlyphBytes > m_nSize) return false;
  for (size_t k = 0; k < kGlyphBytes; ++k) out[k] = qx::ReverseBits(m_pFont[offset + k]);
  return true;
}
