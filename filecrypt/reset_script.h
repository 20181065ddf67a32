#pragma once
// The key reset script: hexadecimal key commands, one per line, in a protected file beside the program.
//   - lines end in LF or CR LF; empty lines do not count at all;
//   - blanks around a line are ignored; a line starting with '#' is a comment, a line of blanks is
//     skipped like one (both still count for progress);
//   - every other line is one command: class, instruction, P1, P2, Lc and exactly Lc data bytes, as
//     hexadecimal digits without separators;
//   - the last line is never sent, so a script ends with a line that is not a command to send.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "support/encodings.h"
#include "base/status.h"

class QXFileCrypt;

namespace qx {

inline constexpr const char* kResetScriptName = "FS1024.dat";
// A command line converts to at most this many bytes of narrow text, and decodes to at most
// kScriptMaxCommandBytes bytes.
inline constexpr size_t kScriptMaxLineBytes = 999;
inline constexpr size_t kScriptMaxCommandBytes = 1000;

// The script beside the program (the build tree), else in the data folder of the install.
std::string ResetScriptPath();

// CR LF becomes LF, then the text is cut at every LF; empty pieces are dropped.
std::vector<std::u16string> SplitScriptText(const std::u16string& text);

// Reads and splits the protected script; false when it cannot be read or has no line.
bool LoadResetScript(QXFileCrypt& crypt, const std::string& path, std::vector<std::u16string>& lines);

enum class ScriptLine { kSkip, kCommand, kMalformed };

// Turns lines into command bytes. The code page of the lines comes from USECODEPAGE, read once per
// decoder (decimal; 0, unset or not a number: the ANSI code page).
class ScriptLineDecoder {
 public:
  ScriptLine Decode(const std::u16string& line, ByteBuffer& command);

 private:
  CTools tools_;
};

struct ResetOutcome {
  Status status = kOk;                        // kOk, kScardInvalidValue for a malformed line, or the key's status
  size_t failedLine = static_cast<size_t>(-1);  // index of the line that failed
};

// Position i of count lines, called for every line before it is looked at (the last one included).
using ResetProgress = std::function<void(size_t index, size_t count)>;
using CommandSender = std::function<Status(const uint8_t* command, uint32_t length)>;

// Sends every command line but the last one, in order, and stops at the first malformed line or the
// first command the key refuses (the commands before it stay applied). An empty list fails.
ResetOutcome RunResetScript(const std::vector<std::u16string>& lines, const CommandSender& send,
                            const ResetProgress& progress);

}  // namespace qx
