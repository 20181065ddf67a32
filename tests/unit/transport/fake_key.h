#pragma once
// A scripted key behind the HID interface: records every report written to it, reassembles the
// command frames, and answers each command from a table (or a function) with answer reports,
// optionally preceded by busy reports. Raw answer reports can also be queued by hand.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hid.h"
#include "base/bytes.h"
#include "base/clock.h"

namespace qx::testing {

inline ByteBuffer Hex(const std::string& h) {
  ByteBuffer b;
  if (!FromHex(h, b)) ADD_FAILURE() << "not hexadecimal: " << h;
  return b;
}

// n bytes that differ from their neighbours, so that a shifted or dropped byte shows.
inline ByteBuffer Pattern(size_t n, uint8_t seed = 1) {
  ByteBuffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

struct KeyAnswer {
  ByteBuffer data;
  uint16_t sw = 0x9000;
  int busyReports = 0;
  bool manual = false;  // the responder queued the answer reports itself
};
inline KeyAnswer Manual() { return KeyAnswer{{}, 0, 0, true}; }

// An answer frame: one unexamined byte, L = data + 3 (big-endian), data, SW1 SW2, one trailing byte.
inline ByteBuffer AnswerFrame(const ByteBuffer& data, uint16_t sw) {
  ByteBuffer f(data.size() + 6, 0);
  f[1] = static_cast<uint8_t>((data.size() + 3) >> 8);
  f[2] = static_cast<uint8_t>(data.size() + 3);
  if (!data.empty()) std::memcpy(f.data() + 3, data.data(), data.size());
  f[data.size() + 3] = static_cast<uint8_t>(sw >> 8);
  f[data.size() + 4] = static_cast<uint8_t>(sw);
  return f;
}

class FakeKey {
 public:
  explicit FakeKey(size_t reportLength = 64) : r_(reportLength) {}

  size_t reportLength() const { return r_; }
  size_t payloadCapacity() const { return r_ - 9; }

  // Answers by exact command bytes (hex, upper or lower case); unknown commands get 6D00.
  void On(const std::string& commandHex, KeyAnswer answer) {
    ByteBuffer c;
    FromHex(commandHex, c);
    std::lock_guard<std::recursive_mutex> l(m_);
    table_[c].push_back(std::move(answer));
  }
  // Answers every command through a function (takes precedence over the table).
  void Respond(std::function<KeyAnswer(const ByteBuffer&)> f) {
    std::lock_guard<std::recursive_mutex> l(m_);
    responder_ = std::move(f);
  }
  // Queues an answer report exactly as given (R bytes, zero-padded).
  void QueueReport(ByteBuffer report) {
    report.resize(r_, 0);
    std::lock_guard<std::recursive_mutex> l(m_);
    reads_.push_back(std::move(report));
  }
  // Queues the reports that carry an answer frame, count payload bytes per report (default C).
  void QueueFrame(const ByteBuffer& frame, size_t perReport = 0, int busy = 0) {
    std::lock_guard<std::recursive_mutex> l(m_);
    QueueFrameLocked(frame, perReport, busy);
  }
  // The reports themselves fail from now on (a pulled key).
  void FailWrites(bool f) { failWrites_ = f; }
  void FailReads(bool f) { failReads_ = f; }
  // Writes throw, as an allocation failure deep in the transport would.
  void ThrowOnWrite(bool f) { throwOnWrite_ = f; }
  // Busy forever: every read answers busy until the key is pulled.
  void BusyForever(bool f) { busyForever_ = f; }
  // With a fake clock: records, per command, the time slept between its last report and the
  // first answer poll.
  void UseClock(FakeClock* clock) { clock_ = clock; }

  // Everything the host wrote and the commands it sent, in order.
  std::vector<ByteBuffer> reports() const {
    std::lock_guard<std::recursive_mutex> l(m_);
    return reports_;
  }
  std::vector<ByteBuffer> commands() const {
    std::lock_guard<std::recursive_mutex> l(m_);
    return commands_;
  }
  std::vector<uint64_t> settleDelays() const {
    std::lock_guard<std::recursive_mutex> l(m_);
    return settle_;
  }
  size_t reads() const {
    std::lock_guard<std::recursive_mutex> l(m_);
    return readCount_;
  }
  bool interleaved() const { return interleaved_; }
  // Blocks until at least n reads were served.
  void WaitForReads(size_t n) {
    std::unique_lock<std::recursive_mutex> l(m_);
    cv_.wait(l, [&] { return readCount_ >= n; });
  }

  bool SetFeature(const uint8_t* report, size_t len) {
    if (throwOnWrite_) throw std::bad_alloc();
    std::lock_guard<std::recursive_mutex> l(m_);
    reports_.emplace_back(report, report + len);
    if (failWrites_ || len != r_) return false;
    if (!reads_.empty() && answerPending_) interleaved_ = true;
    size_t payload = static_cast<size_t>(report[5]) << 8 | report[6];
    if (payload > payloadCapacity()) return false;
    partial_.insert(partial_.end(), report + 8, report + 8 + payload);
    if (report[1] != 0) return true;
    // A whole frame: A1, length, command.
    ByteBuffer frame;
    frame.swap(partial_);
    if (frame.size() < 3 || frame[0] != 0xA1) return true;
    ByteBuffer command(frame.begin() + 3, frame.end());
    commands_.push_back(command);
    if (clock_) sentAt_ = clock_->totalSleptMs();
    firstPoll_ = true;
    KeyAnswer answer{{}, 0x6D00, 0};
    if (responder_) {
      answer = responder_(command);
    } else if (auto it = table_.find(command); it != table_.end() && !it->second.empty()) {
      answer = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    }
    if (!answer.manual) QueueFrameLocked(AnswerFrame(answer.data, answer.sw), 0, answer.busyReports);
    answerPending_ = true;
    return true;
  }

  bool GetFeature(uint8_t* report, size_t len) {
    std::this_thread::yield();  // gives another thread the chance to cut in, were it allowed to
    std::unique_lock<std::recursive_mutex> l(m_);
    ++readCount_;
    cv_.notify_all();
    if (firstPoll_ && clock_) settle_.push_back(clock_->totalSleptMs() - sentAt_);
    firstPoll_ = false;
    if (failReads_ || len != r_ || report[0] != 3) return false;
    std::memset(report, 0, len);
    if (busyForever_ || reads_.empty()) {
      report[2] = 0xFF;
      return true;
    }
    std::memcpy(report, reads_.front().data(), len);
    reads_.pop_front();
    if (reads_.empty()) answerPending_ = false;
    return true;
  }

 private:
  void QueueFrameLocked(const ByteBuffer& frame, size_t perReport, int busy) {
    size_t c = perReport ? perReport : payloadCapacity();
    for (int i = 0; i < busy; ++i) {
      ByteBuffer b(r_, 0);
      b[2] = 0xFF;
      reads_.push_back(b);
    }
    size_t off = 0;
    do {
      size_t k = std::min(c, frame.size() - off);
      ByteBuffer rep(r_, 0);
      rep[0] = off + k < frame.size() ? 1 : 0;
      rep[1] = static_cast<uint8_t>(k);
      std::memcpy(rep.data() + 8, frame.data() + off, k);
      reads_.push_back(rep);
      off += k;
    } while (off < frame.size());
  }

  size_t r_;
  mutable std::recursive_mutex m_;
  std::condition_variable_any cv_;
  std::map<ByteBuffer, std::vector<KeyAnswer>> table_;
  std::function<KeyAnswer(const ByteBuffer&)> responder_;
  std::deque<ByteBuffer> reads_;
  std::vector<ByteBuffer> reports_;
  std::vector<ByteBuffer> commands_;
  std::vector<uint64_t> settle_;
  ByteBuffer partial_;
  FakeClock* clock_ = nullptr;
  uint64_t sentAt_ = 0;
  bool firstPoll_ = false;
  bool answerPending_ = false;
  bool interleaved_ = false;
  size_t readCount_ = 0;
  std::atomic<bool> failWrites_{false}, failReads_{false}, busyForever_{false}, throwOnWrite_{false};
};

// The HID interface over a FakeKey that the test keeps.
class FakeKeyDevice : public hid::IDevice {
 public:
  explicit FakeKeyDevice(std::shared_ptr<FakeKey> key) : key_(std::move(key)) {}
  size_t FeatureReportLength() const override { return key_->reportLength(); }
  bool SetFeature(const uint8_t* report, size_t len) override { return key_->SetFeature(report, len); }
  bool GetFeature(uint8_t* report, size_t len) override { return key_->GetFeature(report, len); }

 private:
  std::shared_ptr<FakeKey> key_;
};

// A backend listing given devices; those with a FakeKey attached can be opened.
class FakeBackend : public hid::IBackend {
 public:
  void Add(const std::string& path, std::shared_ptr<FakeKey> key = nullptr, uint16_t vendor = 0,
           uint16_t product = 0) {
    devices_.push_back({path, vendor, product});
    if (key) keys_[path] = std::move(key);
  }
  bool failEnumerate = false;
  int opens = 0;
  bool Enumerate(std::vector<hid::DeviceInfo>& out) override {
    if (failEnumerate) return false;
    out.insert(out.end(), devices_.begin(), devices_.end());
    return true;
  }
  std::unique_ptr<hid::IDevice> Open(const std::string& path) override {
    ++opens;
    auto it = keys_.find(path);
    if (it == keys_.end()) return nullptr;
    return std::make_unique<FakeKeyDevice>(it->second);
  }

 private:
  std::vector<hid::DeviceInfo> devices_;
  std::map<std::string, std::shared_ptr<FakeKey>> keys_;
};

// Installs a backend for a scope.
class ScopedBackend {
 public:
  explicit ScopedBackend(hid::IBackend* b) : previous_(hid::SetBackend(b)) {}
  ~ScopedBackend() { hid::SetBackend(previous_); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  hid::IBackend* previous_;
};

inline constexpr const char* kKeyPath =
    "\\\\?\\hid#vid_0925&pid_1234#emu&test#{4d1e55b2-f16f-11cf-88cb-001111000030}";

}  // namespace qx::testing
