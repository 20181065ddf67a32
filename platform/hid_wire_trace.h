#pragma once
// The reports of one key as they cross the wire, for a trace turned on with QXUKEY_TRACE_REPORTS=1.
// The key's commands carry the PIN in the clear and secrets under secure messaging, so the bytes of a
// frame and of its answer are shown only for the few commands known to carry neither (selecting and
// reading files, the key's information, its PIN state); of every other frame only the report
// headers, the frame's tag and length and the command's header are shown, the rest as "..".
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::hid {

// Whether QXUKEY_TRACE_REPORTS asks for the trace (read at each call).
bool WireTraceWanted();

// Hands one line to the writer installed with SetTraceWriter (hid.h), if any.
void TraceHid(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Follows the frames of one device; calls must be in wire order.
class WireTrace {
 public:
  // The hexadecimal text of a report written to the key (toKey) or read from it: the eight header
  // bytes, a space, the rest. Empty when the line is left out: a busy answer after a busy answer.
  std::string Line(bool toKey, const uint8_t* report, size_t len);

 private:
  bool inFrame_ = false;  // the first report of a frame went out, its last not yet
  bool shown_ = false;    // the current frame and its answer are shown whole
  bool lastBusy_ = false;
};

}  // namespace qx::hid
