#pragma once
// Pictures of the key's screen for people: a PNG scaled up, and text art.
#include <cstdint>
#include <string>
#include <vector>

namespace qx::emu {

// pixels: 128 × 64, row by row, 1 = lit. Lit pixels are drawn dark on a light panel.
std::vector<uint8_t> ScreenPng(const std::vector<uint8_t>& pixels, int scale = 4);
// 64 lines of 128 characters: '#' lit, '.' dark, framed.
std::string ScreenText(const std::vector<uint8_t>& pixels);

}  // namespace qx::emu
