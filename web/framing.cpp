#include "web/framing.h"

#include <algorithm>
#include <cstring>

namespace qx::web {
namespace {

// Fills exactly n bytes; false when the stream ends or fails first (eof tells which).
bool ReadExactly(const ReadFn& read, uint8_t* buf, size_t n, bool& ended) {
  size_t got = 0;
  while (got < n) {
    const long r = read(buf + got, n - got);
    if (r <= 0) {
      ended = r == 0;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

uint32_t DeclaredLength(const uint8_t header[kFrameHeader]) {
  uint32_t n = 0;
  std::memcpy(&n, header, sizeof n);
  return n;
}

ReadResult ReadMessage(const ReadFn& read, std::string& body, uint32_t& declared) {
  body.clear();
  declared = 0;
  uint8_t header[kFrameHeader];
  size_t got = 0;
  while (got < kFrameHeader) {
    const long r = read(header + got, kFrameHeader - got);
    if (r < 0) return ReadResult::kFailed;
    if (r == 0) return got == 0 ? ReadResult::kEnd : ReadResult::kCut;
    got += static_cast<size_t>(r);
  }
  declared = DeclaredLength(header);
  bool ended = false;
  if (declared > kMaxRequestBytes) {
    uint8_t sink[4096];
    for (uint64_t left = declared; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof sink));
      if (!ReadExactly(read, sink, n, ended)) return ended ? ReadResult::kCut : ReadResult::kFailed;
      left -= n;
    }
    return ReadResult::kTooLarge;
  }
  body.resize(declared);
  if (declared > 0 && !ReadExactly(read, reinterpret_cast<uint8_t*>(body.data()), declared, ended)) {
    body.clear();
    return ended ? ReadResult::kCut : ReadResult::kFailed;
  }
  return ReadResult::kMessage;
}

bool FrameAnswer(std::string_view json, std::string& frame) {
  frame.clear();
  if (json.size() > kMaxAnswerBytes) return false;
  const uint32_t n = static_cast<uint32_t>(json.size());
  frame.resize(kFrameHeader);
  std::memcpy(frame.data(), &n, sizeof n);
  frame.append(json);
  return true;
}

}  // namespace qx::web
