#pragma once
// A small GIF89a writer for looping animations of indexed frames that share one palette.
#include <cstdint>
#include <string>
#include <vector>

namespace qx::art {

struct GifFrame {
  std::vector<uint8_t> pixels;  // width × height palette indices, row by row
  uint16_t delayCs = 10;        // hundredths of a second
};

// palette: up to 256 colours as 0xRRGGBB. false when a frame does not fit or the file cannot be written.
bool WriteGif(const std::string& path, uint16_t width, uint16_t height, const std::vector<uint32_t>& palette,
              const std::vector<GifFrame>& frames);

}  // namespace qx::art
