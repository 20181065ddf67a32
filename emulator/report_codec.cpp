/*
 * Moves command and answer frames across fixed-length feature reports. FrameAssembler collects the
 * payloads of successive host reports in frame_ and checks each report's flags and lengths against
 * the total announced by the first. When the last report arrives, it strips the 0xA1 byte and the
 * two-byte length. Answers travel the other way: BuildAnswerFrame wraps data and status word,
 * CutAnswerReports slices the frame, and FillBusyReport serves while the key is working.
 */
#include "emulator/report_codec.h"

#include <algorithm>
#include <cstring>

namespace qx::emu {

FrameAssembler::Result FrameAssembler::Add(const uint8_t* r, size_t len, ByteBuffer& command) {
  if (!r || len != reportLength_ || reportLength_ <= kReportHeader + 1 || r[0] != 3) return Result::kRejected;
  const size_t capacity = reportLength_ - kReportHeader - 1;
  const bool more = r[1] != 0;
  // remaining counts the bytes from this report's payload to the end of the frame.
  const size_t remaining = (static_cast<size_t>(r[3]) << 8) | r[4];
  const size_t payload = (static_cast<size_t>(r[5]) << 8) | r[6];
  // Any inconsistency drops the partial frame, so the next report must start a new one.
  auto refuse = [this] {
    Reset();
    return Result::kMalformed;
  };
  if (payload == 0 || payload > capacity || payload > remaining) return refuse();
  // Only the last report of a frame may be short.
  if (more && payload != capacity) return refuse();
  if (!more && payload != remaining) return refuse();
  if (frame_.empty()) {
    if (remaining > kMaxCommandFrame) return refuse();
    expected_ = remaining;
  } else if (frame_.size() + remaining != expected_) {
    return refuse();
  }
  frame_.insert(frame_.end(), r + kReportHeader, r + kReportHeader + payload);
  if (more) return Result::kNeedMore;
  ByteBuffer frame;
  // Swapping the frame out leaves the assembler empty for the next frame, even when the header
  // check below fails.
  frame.swap(frame_);
  expected_ = 0;
  if (frame.size() < 3 || frame[0] != 0xA1) return Result::kMalformed;
  size_t n = (static_cast<size_t>(frame[1]) << 8) | frame[2];
  // The length field must be nonzero and equal to the number of command bytes.
  if (n == 0 || n != frame.size() - 3) return Result::kMalformed;
  command.assign(frame.begin() + 3, frame.end());
  return Result::kFrame;
}

ByteBuffer BuildAnswerFrame(const ByteBuffer& data, uint16_t sw) {
  size_t l = data.size() + 3;
  ByteBuffer f;
  f.reserve(data.size() + 6);
  f.push_back(0xA1);
  f.push_back(static_cast<uint8_t>(l >> 8));
  f.push_back(static_cast<uint8_t>(l));
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(static_cast<uint8_t>(sw >> 8));
  f.push_back(static_cast<uint8_t>(sw));
  f.push_back(0);
  return f;
}

std::deque<ByteBuffer> CutAnswerReports(const ByteBuffer& frame, size_t reportLength) {
  std::deque<ByteBuffer> out;
  // The payload length travels in byte 1, so it is capped at 255 even for longer reports.
  const size_t capacity = std::min<size_t>(reportLength - kReportHeader - 1, 255);
  size_t pos = 0;
  // The do-while form yields at least one report.
  do {
    size_t k = std::min(capacity, frame.size() - pos);
    ByteBuffer r(reportLength, 0);
    r[1] = static_cast<uint8_t>(k);
    std::memcpy(r.data() + kReportHeader, frame.data() + pos, k);
    pos += k;
    // Byte 0 is 1 while more reports follow and 0 on the last one.
    r[0] = pos < frame.size() ? 1 : 0;
    out.push_back(std::move(r));
  } while (pos < frame.size());
  return out;
}

void FillBusyReport(uint8_t* report, size_t len) {
  std::memset(report, 0, len);
  // Reports of two bytes or fewer stay all zero, since there is no room for the busy marker.
  if (len > 2) {
    report[0] = 1;
    report[2] = 0xFF;
  }
}

}  // namespace qx::emu
