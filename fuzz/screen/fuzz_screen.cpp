// Any bytes as GBK text for the key's screen: split into lines of exactly 16 bytes that together
// hold the text, each line rendered; any 16 or 64 bytes rendered and written without reading
// outside the fonts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "keys/transaction_lines.h"
#include "ukey/screen_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qx::TransactionLines lines;
  qx::SplitTransactionText(text, lines);
  size_t consumed = 0;
  for (const auto& line : lines) {
    if (line.size() != 16) __builtin_trap();
    // A line holds 15 or 16 bytes of the text (the last one fewer); the rest is padding.
    size_t take = std::min<size_t>(16, size - consumed);
    if (line.compare(0, take, text.substr(consumed, take)) != 0) {
      take = 15;
      if (line.compare(0, take, text.substr(consumed, take)) != 0 || line[15] != ' ') __builtin_trap();
    }
    consumed += take;
    uint8_t bitmap[qx::kLineBitmapBytes];
    (void)qx::RenderLine(reinterpret_cast<const uint8_t*>(line.data()), bitmap);
  }
  if (consumed != size) __builtin_trap();

  uint8_t screen[qx::kScreenTextBytes] = {};
  std::memcpy(screen, data, std::min(size, sizeof screen));
  size_t writes = 0;
  qx::DisplayBlockWriter count = [&](uint8_t page, uint8_t column, const uint8_t*) {
    if (page > 7 || (column != 0 && column != 64)) __builtin_trap();
    ++writes;
    return qx::kOk;
  };
  qx::Status s = qx::WriteFullScreen(count, screen);
  if ((s == qx::kOk) != (writes == 8) || (s != qx::kOk && writes != 0)) __builtin_trap();
  writes = 0;
  s = qx::WriteScreenLine(count, data, size, static_cast<int>(size % 5));
  if (s == qx::kOk && writes != 2) __builtin_trap();
  return 0;
}
