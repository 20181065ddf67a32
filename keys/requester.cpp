#include "keys/requester.h"

#include "platform/process.h"
#include "records/requester_note.h"

namespace qx {
namespace {

bool Hidden(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200E && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061C;
}

void PutCharacter(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

ClientId ClientIdOf(int32_t pid) {
  ClientId id;
  id.pid = pid;
  if (pid > 0) process::StartTimeOf(pid, id.started);
  return id;
}

const Requester& Requester::None() {
  static const Requester none;
  return none;
}

std::string DisplayText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const int32_t cp = rec::NextUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size(), i);
    if (cp < 0) {
      PutCharacter(out, 0xFFFD);
      continue;
    }
    if (!Hidden(static_cast<uint32_t>(cp))) PutCharacter(out, static_cast<uint32_t>(cp));
  }
  return out;
}

}  // namespace qx
