#include "filecrypt/reset_script.h"

#include <cstdlib>

#include "filecrypt/file_crypt.h"
#include "filecrypt/text_codec.h"
#include "platform/paths.h"

namespace qx {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

std::u16string Trim(const std::u16string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Any character that is not a hexadecimal digit fails the line rather than being decoded to some value.
bool DecodeHex(const std::string& text, size_t maxBytes, ByteBuffer& out) {
  if (text.size() % 2 != 0 || text.size() / 2 > maxBytes) return false;
  ByteBuffer bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out.swap(bytes);
  return true;
}

}  // namespace

std::string ResetScriptPath() { return ProgramDir() + "/" + kResetScriptName; }

std::vector<std::u16string> SplitScriptText(const std::u16string& text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find(u'\n', start);
    size_t end = lf == std::u16string::npos ? text.size() : lf;
    // CR LF counts as LF; a CR anywhere else stays in the line.
    size_t pieceEnd = (lf != std::u16string::npos && end > start && text[end - 1] == u'\r') ? end - 1 : end;
    if (pieceEnd > start) lines.emplace_back(text, start, pieceEnd - start);
    start = end + 1;
  }
  return lines;
}

bool LoadResetScript(QXFileCrypt& crypt, const std::string& path, std::vector<std::u16string>& lines) {
  std::u16string text;
  std::u16string error;
  if (!crypt.ReadProtectedFile(path, text, error)) return false;
  std::vector<std::u16string> split = SplitScriptText(text);
  if (split.empty()) return false;
  lines.swap(split);
  return true;
}

ScriptLine ScriptLineDecoder::Decode(const std::u16string& line, ByteBuffer& command) {
  std::u16string trimmed = Trim(line);
  if (trimmed.empty() || trimmed[0] == u'#') return ScriptLine::kSkip;
  if (codePage_ < 0) {
    const char* env = std::getenv("USECODEPAGE");
    codePage_ = env ? std::atoi(env) : 0;
    if (codePage_ < 0) codePage_ = 0;
  }
  std::string narrow;
  ByteBuffer bytes;
  if (!codec::Utf16ToNarrow(codePage_, trimmed, kScriptMaxLineBytes, narrow) ||
      !DecodeHex(narrow, kScriptMaxCommandBytes, bytes))
    return ScriptLine::kMalformed;
  // The header alone is five bytes; the fifth (Lc) counts the data bytes that follow.
  if (bytes.size() < 5 || bytes.size() != static_cast<size_t>(bytes[4]) + 5) return ScriptLine::kMalformed;
  command.swap(bytes);
  return ScriptLine::kCommand;
}

ResetOutcome RunResetScript(const std::vector<std::u16string>& lines, const CommandSender& send,
                            const ResetProgress& progress) {
  ResetOutcome outcome;
  const size_t count = lines.size();
  if (count == 0) {
    outcome.status = kScardInvalidValue;
    return outcome;
  }
  ScriptLineDecoder decoder;
  for (size_t i = 0;; ++i) {
    if (progress) progress(i, count);
    if (i == count - 1) break;
    ByteBuffer command;
    ScriptLine kind = decoder.Decode(lines[i], command);
    if (kind == ScriptLine::kSkip) continue;
    Status status = kind == ScriptLine::kCommand ? send(command.data(), static_cast<uint32_t>(command.size()))
                                                  : kScardInvalidValue;
    if (status != kOk) {
      outcome.status = status;
      outcome.failedLine = i;
      break;
    }
  }
  return outcome;
}

}  // namespace qx
