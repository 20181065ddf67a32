#include "tests/support/fake_key.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace qx::testing {

ByteBuffer Hex(const std::string& h) {
  ByteBuffer b;
  if (!FromHex(h, b)) ADD_FAILURE() << "not hexadecimal: " << h;
  return b;
}

ByteBuffer Pattern(size_t n, uint8_t seed) {
  ByteBuffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

ByteBuffer AnswerFrame(const ByteBuffer& data, uint16_t sw) {
  ByteBuffer f(data.size() + 6, 0);
  f[1] = static_cast<uint8_t>((data.size() + 3) >> 8);
  f[2] = static_cast<uint8_t>(data.size() + 3);
  if (!data.empty()) std::memcpy(f.data() + 3, data.data(), data.size());
  f[data.size() + 3] = static_cast<uint8_t>(sw >> 8);
  f[data.size() + 4] = static_cast<uint8_t>(sw);
  return f;
}

void FakeKey::On(const std::string& commandHex, KeyAnswer answer) {
  ByteBuffer c;
  FromHex(commandHex, c);
  std::lock_guard l(lock);
  table_[c].push_back(std::move(answer));
}

void FakeKey::Respond(std::function<KeyAnswer(const ByteBuffer&)> f) {
  std::lock_guard l(lock);
  if (!f) {
    hook = nullptr;
    return;
  }
  hook = [f = std::move(f)](const ByteBuffer& c) { return std::optional<KeyAnswer>(f(c)); };
}

void FakeKey::QueueReport(ByteBuffer report) {
  report.resize(r_, 0);
  std::lock_guard l(lock);
  reads_.push_back(std::move(report));
}

void FakeKey::QueueFrame(const ByteBuffer& frame, size_t perReport, int busy) {
  std::lock_guard l(lock);
  QueueFrameLocked(frame, perReport, busy);
}

std::vector<ByteBuffer> FakeKey::reports() const {
  std::lock_guard l(lock);
  return reports_;
}

std::vector<ByteBuffer> FakeKey::commands() const {
  std::lock_guard l(lock);
  return log;
}

std::vector<uint64_t> FakeKey::settleDelays() const {
  std::lock_guard l(lock);
  return settle_;
}

size_t FakeKey::reads() const {
  std::lock_guard l(lock);
  return readCount_;
}

void FakeKey::WaitForReads(size_t n) {
  std::unique_lock l(lock);
  cv_.wait(l, [&] { return readCount_ >= n; });
}

bool FakeKey::SetFeature(const uint8_t* report, size_t len) {
  if (throwOnWrite_) throw std::bad_alloc();
  std::lock_guard l(lock);
  reports_.emplace_back(report, report + len);
  if (failWrites_ || !present || len != r_) return false;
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
  log.push_back(command);
  if (clock_) sentAt_ = clock_->totalSleptMs();
  firstPoll_ = true;
  KeyAnswer answer = Answer(command);
  if (!answer.manual) QueueFrameLocked(AnswerFrame(answer.data, answer.sw), 0, answer.busyReports);
  answerPending_ = true;
  return true;
}

KeyAnswer FakeKey::Answer(const ByteBuffer& command) {
  if (personalised_ && command.size() < 4) return KeyAnswer{{}, 0x6700};
  if (hook) {
    if (std::optional<KeyAnswer> a = hook(command)) {
      challengeLength_ = 0;
      return *a;
    }
  }
  if (auto it = table_.find(command); it != table_.end() && !it->second.empty()) {
    KeyAnswer a = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return a;
  }
  if (personalised_) return Card(command);
  return KeyAnswer{{}, 0x6D00, 0};
}

bool FakeKey::GetFeature(uint8_t* report, size_t len) {
  std::this_thread::yield();  // gives another thread the chance to cut in, were it allowed to
  std::unique_lock l(lock);
  ++readCount_;
  cv_.notify_all();
  if (firstPoll_ && clock_) settle_.push_back(clock_->totalSleptMs() - sentAt_);
  firstPoll_ = false;
  if (failReads_ || !present || len != r_ || report[0] != 3) return false;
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

void FakeKey::QueueFrameLocked(const ByteBuffer& frame, size_t perReport, int busy) {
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

size_t FakeKey::CountIns(uint8_t ins) {
  std::lock_guard g(lock);
  return static_cast<size_t>(
      std::count_if(log.begin(), log.end(), [&](const ByteBuffer& c) { return c.size() > 1 && c[1] == ins; }));
}

size_t FakeKey::CountCommands() {
  std::lock_guard g(lock);
  return log.size();
}

void FakeKey::ClearLog() {
  std::lock_guard g(lock);
  log.clear();
  reports_.clear();
  settle_.clear();
  verifyCount = 0;
}

void FakeBackend::Add(const std::string& path, std::shared_ptr<FakeKey> key, uint16_t vendor, uint16_t product) {
  devices_.push_back({{path, vendor, product}, std::move(key)});
}

void FakeBackend::Clear() { devices_.clear(); }

bool FakeBackend::Enumerate(std::vector<hid::DeviceInfo>& out) {
  if (failEnumerate) return false;
  for (const Device& d : devices_)
    if (!d.key || d.key->present) out.push_back(d.info);
  return true;
}

std::unique_ptr<hid::IDevice> FakeBackend::Open(const std::string& path) {
  ++opens;
  for (const Device& d : devices_)
    if (d.key && d.key->present && strcasecmp(d.info.path.c_str(), path.c_str()) == 0)
      return std::make_unique<FakeKeyDevice>(d.key);
  return nullptr;
}

}  // namespace qx::testing
