#pragma once
// What an emulated key's screen shows, and what four lines of text look like on it: lines are
// rendered with the key's own fonts, so a screen is compared pixel for pixel.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounded_run.h"
#include "support/encodings.h"
#include "ukey/screen_text.h"

namespace qxtest {

inline constexpr size_t kScreenWidth = 128, kScreenHeight = 64, kScreenRows = 4;

using Pixels = std::vector<uint8_t>;  // 128 x 64, row by row, 1 lit

// The screen of the plugged key name as qxukey-emu draws it in text; empty when it cannot be read.
inline Pixels ScreenOf(const std::string& name) {
  Result r = Run({Bin("qxukey-emu"), "screen", name, "--text"});
  Pixels px;
  std::istringstream art(r.out);
  for (std::string row; std::getline(art, row);) {
    if (row.size() != kScreenWidth + 2 || row[0] != '|') continue;
    for (size_t x = 1; x <= kScreenWidth; ++x) px.push_back(row[x] == '#');
  }
  return r.exit == 0 && px.size() == kScreenWidth * kScreenHeight ? px : Pixels();
}

// Presses a button of the plugged key name once the key has armed it.
inline bool Press(const std::string& name, const std::string& button) {
  const bool armed = Eventually([&] {
    const nlohmann::json st = nlohmann::json::parse(Run({Bin("qxukey-emu"), "status", name, "--json"}).out, nullptr, false);
    if (!st.is_object() || !st.contains("buttons_armed")) return false;
    const nlohmann::json& buttons = st["buttons_armed"];
    return std::find(buttons.begin(), buttons.end(), button) != buttons.end();
  });
  return armed && Run({Bin("qxukey-emu"), "press", name, button}).exit == 0;
}

// Up to four lines of UTF-8 text from line first on, each padded to 16 bytes of GBK, as the key
// shows them; empty when a line is not GBK, longer than a line or not in the key's fonts.
inline Pixels Rendered(const std::vector<std::string>& lines, size_t first = 0) {
  Pixels px(kScreenWidth * kScreenHeight, 0);
  for (size_t l = 0; l < kScreenRows; ++l) {
    std::string gbk;
    if (first + l < lines.size()) {
      const std::string& utf8 = lines[first + l];
      if (!qx::ConvertText("UTF-8", qx::CodePageCharset(936), utf8.data(), utf8.size(), gbk)) return {};
    }
    if (gbk.size() > qx::kScreenLineChars) return {};
    gbk.resize(qx::kScreenLineChars, ' ');
    uint8_t bitmap[qx::kLineBitmapBytes];
    if (!qx::RenderLine(reinterpret_cast<const uint8_t*>(gbk.data()), bitmap)) return {};
    // A block covers two 8-pixel cells: the upper page of each, then the lower page of each.
    for (size_t row = 0; row < 16; ++row)
      for (size_t col = 0; col < kScreenWidth; ++col) {
        const size_t cell = col / 8, x = col % 8, page = row / 8;
        const uint8_t byte = bitmap[(cell / 2) * 32 + (cell % 2) * 8 + page * 16 + x];
        px[(l * 16 + row) * kScreenWidth + col] = (byte >> (7 - row % 8)) & 1;
      }
  }
  return px;
}

}  // namespace qxtest
