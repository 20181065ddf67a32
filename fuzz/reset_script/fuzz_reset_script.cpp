// Any text (UTF-16, little-endian byte pairs) as a decrypted reset script. Every command that reaches
// the key must be a whole header plus exactly Lc data bytes, and no line may be sent twice or out of
// order. Seeds: corpus/ (scripts in UTF-16LE).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "filecrypt/reset_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  std::vector<std::u16string> lines = qx::SplitScriptText(text);

  size_t sent = 0;
  size_t lastIndex = 0;
  size_t calls = 0;
  qx::ResetOutcome outcome = qx::RunResetScript(
      lines,
      [&sent](const uint8_t* c, uint32_t n) {
        if (n < 5 || n != static_cast<uint32_t>(c[4]) + 5) std::abort();
        ++sent;
        return (c[1] == 0xFF) ? qx::kScardUnexpected : qx::kOk;  // the key refuses instruction FF
      },
      [&](size_t i, size_t count) {
        if (count != lines.size() || i >= count || (calls > 0 && i != lastIndex + 1)) std::abort();
        lastIndex = i;
        ++calls;
      });
  if (lines.empty() ? outcome.status == qx::kOk : calls == 0) std::abort();
  if (sent >= lines.size() && !lines.empty()) std::abort();  // the last line is never sent
  return 0;
}
