#include "platform/hid_wire_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/hid.h"

namespace qx::hid {
namespace {

constexpr size_t kHeader = 8;
// Tag 0xA1, length (2), CLA, INS, P1, P2: what every frame may show.
constexpr size_t kFrameHead = 7;
constexpr uint8_t kFrameTag = 0xA1;
constexpr uint8_t kBusyMarker = 0xFF;

// Plain commands (no secure messaging) whose data and answers are public.
bool Shown(uint8_t cla, uint8_t ins) {
  if (cla != 0x00 && cla != 0x80) return false;
  switch (ins) {
    case 0xA4:  // select file
    case 0xB0:  // read binary
    case 0xB2:  // read record
    case 0xF6:  // key information
    case 0x21:  // PIN state
      return true;
    default: return false;
  }
}

std::string Hex(const uint8_t* report, size_t len, size_t visibleUpTo) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  s.reserve(len * 2 + 1);
  for (size_t i = 0; i < len; ++i) {
    if (i == kHeader) s.push_back(' ');
    if (i < visibleUpTo) {
      s.push_back(digits[report[i] >> 4]);
      s.push_back(digits[report[i] & 15]);
    } else {
      s.append("..");
    }
  }
  return s;
}

}  // namespace

namespace {
std::atomic<TraceWriter> g_writer{nullptr};
}  // namespace

void SetTraceWriter(TraceWriter writer) { g_writer.store(writer, std::memory_order_release); }

void TraceHid(int level, const char* format, ...) {
  const TraceWriter writer = g_writer.load(std::memory_order_acquire);
  if (writer == nullptr) return;
  char line[4096];
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(line, sizeof line, format, args) < 0) line[0] = '\0';
  va_end(args);
  writer(level, line);
}

bool WireTraceWanted() {
  const char* v = std::getenv("QXUKEY_TRACE_REPORTS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::string WireTrace::Line(bool toKey, const uint8_t* report, size_t len) {
  if (report == nullptr || len == 0) return {};
  size_t visible = kHeader;
  if (toKey) {
    lastBusy_ = false;
    if (!inFrame_) {
      inFrame_ = true;
      const uint8_t* frame = report + kHeader;
      shown_ = len >= kHeader + kFrameHead && frame[0] == kFrameTag && Shown(frame[3], frame[4]);
      visible = kHeader + kFrameHead;
    }
    if (len > 1 && report[1] == 0) inFrame_ = false;  // the frame's last report
  } else {
    const bool busy = len > 2 && report[2] == kBusyMarker;
    if (busy && lastBusy_) return {};
    lastBusy_ = busy;
  }
  if (shown_) visible = len;
  return Hex(report, len, visible < len ? visible : len);
}

}  // namespace qx::hid
