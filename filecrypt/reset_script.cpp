#include "filecrypt/reset_script.h"

#include "filecrypt/file_crypt.h"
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

}  // namespace

std::string ResetScriptPath() { return DataFilePath(kResetScriptName); }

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
  // The conversions below stop at a NUL; a line holding one is not what it seems.
  if (trimmed.find(u'\0') != std::u16string::npos) return ScriptLine::kMalformed;
  char narrow[kScriptMaxLineBytes + 1];
  ByteBuffer bytes(kScriptMaxCommandBytes);
  size_t length = bytes.size();
  // A character that is not a hexadecimal digit fails the line rather than being decoded to some value.
  if (!tools_.WideToNarrow(trimmed.c_str(), narrow, kScriptMaxLineBytes) ||
      !tools_.HexToBytes(narrow, bytes.data(), &length))
    return ScriptLine::kMalformed;
  bytes.resize(length);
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
