#pragma once
// The key's side of the report layer: command frames arrive cut into feature reports (report id 3,
// more-follows flag, remaining length, payload length, payload from byte 8); answer frames leave
// cut into reports whose byte 0 is 0 in the last one, byte 1 the payload length and byte 2 0xFF
// while the key is busy. Pure and bounded.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/bytes.h"

namespace qx::emu {

inline constexpr size_t kReportHeader = 8;
// The largest command frame the key takes in (the host never sends more than 256 bytes).
inline constexpr size_t kMaxCommandFrame = 1024;

class FrameAssembler {
 public:
  enum class Result { kNeedMore, kFrame, kMalformed, kRejected };
  explicit FrameAssembler(size_t reportLength) : reportLength_(reportLength) {}
  // Takes one host report. kFrame: the command bytes of a complete frame are in command;
  // kMalformed: the frame was refused (the key answers it with a status word); kRejected: the
  // report itself is not one of ours (wrong length or id) and nothing changed.
  Result Add(const uint8_t* report, size_t len, ByteBuffer& command);
  void Reset() { frame_.clear(); expected_ = 0; }

 private:
  size_t reportLength_;
  ByteBuffer frame_;
  size_t expected_ = 0;  // total frame length announced by its first report
};

// The answer frame of data and a status word: byte 0 (0xA1), L = data + 3 big-endian, data, SW1 SW2,
// one trailing 0 byte.
ByteBuffer BuildAnswerFrame(const ByteBuffer& data, uint16_t sw);
// Cuts an answer frame into reports of reportLength bytes.
std::deque<ByteBuffer> CutAnswerReports(const ByteBuffer& frame, size_t reportLength);
// The report a busy key answers with.
void FillBusyReport(uint8_t* report, size_t len);

}  // namespace qx::emu
