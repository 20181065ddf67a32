#include "transport/hid_manager.h"

#include <string.h>

#include <cstring>
#include <vector>

#include "base/clock.h"
#include "support/trace.h"

namespace {

// Report header, host to key: id, more-follows, 0x0C, remaining (BE16), payload length (BE16), 0.
constexpr size_t kHeader = 8;
// Report id, header and the never-used last byte leave R - 9 bytes of payload per report.
constexpr size_t kReportOverhead = 9;
constexpr uint8_t kFrameTag = 0xA1;
constexpr uint8_t kBusyMarker = 0xFF;
constexpr int kTraceDump = 5;

}  // namespace

CHidManager::CHidManager() = default;

CHidManager::~CHidManager() = default;

int CHidManager::Open(const char* devicePath) {
  if (devicePath == nullptr) return 0;
  std::string path(devicePath);
  if (path.size() + 1 > qx::kTextField) return 0;
  std::lock_guard<std::mutex> exchange(exchange_);
  std::shared_ptr<qx::hid::IDevice> device(qx::hid::Backend().Open(path));
  devicePath_ = path;
  size_t length = device ? device->FeatureReportLength() : 0;
  // A report without room for one payload byte could never carry a frame.
  if (length <= kReportOverhead) device.reset();
  std::lock_guard<std::mutex> state(state_);
  device_ = std::move(device);
  reportLength_ = device_ ? length : 0;
  return device_ ? 1 : 0;
}

void CHidManager::Close() {
  std::shared_ptr<qx::hid::IDevice> closing;
  {
    std::lock_guard<std::mutex> state(state_);
    closing.swap(device_);
  }
  // The device itself goes when the last exchange holding it lets go.
}

void CHidManager::EndKeypadWaits() { keypadWaitsEnded_.store(true); }

bool CHidManager::IsOpen() const { return CurrentDevice() != nullptr; }

size_t CHidManager::FeatureReportLength() const {
  std::lock_guard<std::mutex> state(state_);
  return reportLength_;
}

std::shared_ptr<qx::hid::IDevice> CHidManager::CurrentDevice() const {
  std::lock_guard<std::mutex> state(state_);
  return device_;
}

bool CHidManager::StillOpen(const qx::hid::IDevice* device) const {
  std::lock_guard<std::mutex> state(state_);
  return device_.get() == device;
}

int CHidManager::SendRcvCmd(const qx::ByteBuffer& command, qx::ByteBuffer& answer, uint16_t& sw) {
  std::lock_guard<std::mutex> exchange(exchange_);
  return Exchange(command, answer, sw);
}

int CHidManager::SendRcvCmd(const qx::ByteBuffer& command, qx::ByteBuffer& answer, uint16_t& sw,
                            uint32_t settleDelayMs) {
  std::lock_guard<std::mutex> exchange(exchange_);
  dwSettleDelay = settleDelayMs;
  return Exchange(command, answer, sw);
}

int CHidManager::Exchange(const qx::ByteBuffer& command, qx::ByteBuffer& answer, uint16_t& sw) {
  if (command.empty()) return 0;
  qx::ByteBuffer data;
  uint16_t word = 0;
  const Transfer t = ExchangeFrame(command.data(), command.size(), data, word);
  if (t == Transfer::kWaitEnded) return kKeypadWaitEnded;
  if (t != Transfer::kDone) return 0;
  answer.swap(data);
  sw = word;
  return 1;
}

CHidManager::Transfer CHidManager::ExchangeFrame(const uint8_t* command, size_t n, qx::ByteBuffer& answer,
                                                uint16_t& sw) {
  // A command beyond one frame fails as a failed transfer does: the device is closed.
  if (n > kMaxCommand) {
    Close();
    return Transfer::kFailed;
  }
  uint8_t frame[kMaxFrame] = {};
  const size_t frameLength = n + 3;
  frame[0] = kFrameTag;
  frame[1] = static_cast<uint8_t>(n >> 8);
  frame[2] = static_cast<uint8_t>(n);
  std::memcpy(frame + 3, command, n);
  uint8_t reply[kMaxAnswer] = {};
  size_t count = 0;
  const Transfer transferred = TransferReports(frame, frameLength, reply, sizeof reply, count);
  // Frames carry PINs and key material; nothing of them stays on the stack.
  explicit_bzero(frame, sizeof frame);
  struct WipeReply {
    uint8_t* p;
    size_t n;
    ~WipeReply() { explicit_bzero(p, n); }
  } wipeReply{reply, sizeof reply};
  if (transferred == Transfer::kWaitEnded) return transferred;
  if (transferred != Transfer::kDone) {
    Close();
    return Transfer::kFailed;
  }
  if (count < 3) {
    qx::TraceLine(kTraceDump, "%s::%s %s=%s", "CHidManager", "SendRcvCmd", "byOutData",
                  qx::ToHex(reply, count).c_str());
    return Transfer::kFailed;
  }
  size_t l = static_cast<size_t>(reply[1]) << 8 | reply[2];
  // L counts the data and the three header bytes; the status word and one trailing byte follow the
  // data, so an L that reaches into them (or beyond what arrived) is a malformed answer.
  if (l < 3 || l + 3 > count) return Transfer::kFailed;
  sw = static_cast<uint16_t>(reply[count - 3] << 8 | reply[count - 2]);
  answer.assign(reply + 3, reply + l);
  return Transfer::kDone;
}

CHidManager::Transfer CHidManager::TransferReports(const uint8_t* frame, size_t n, uint8_t* answer,
                                                   size_t capacity, size_t& count) {
  constexpr Transfer kFailed = Transfer::kFailed;
  std::shared_ptr<qx::hid::IDevice> device = CurrentDevice();
  if (!device) return kFailed;
  const size_t r = reportLength_;
  const size_t c = r - kReportOverhead;
  std::vector<uint8_t> report(r + 4);
  struct WipeReport {
    std::vector<uint8_t>& v;
    ~WipeReport() { explicit_bzero(v.data(), v.size()); }
  } wipeReport{report};
  count = 0;
  if (n == 0 || n > kMaxFrame) return kFailed;

  size_t sent = 0;
  while (n - sent > 0) {
    size_t remaining = n - sent;
    size_t payload = remaining > c ? c : remaining;
    std::fill(report.begin(), report.end(), 0);
    report[0] = kReportId;
    report[1] = remaining > c ? 1 : 0;
    report[2] = 0x0C;
    report[3] = static_cast<uint8_t>(remaining >> 8);
    report[4] = static_cast<uint8_t>(remaining);
    report[5] = static_cast<uint8_t>(payload >> 8);
    report[6] = static_cast<uint8_t>(payload);
    std::memcpy(report.data() + kHeader, frame + sent, payload);
    if (!StillOpen(device.get()) || !device->SetFeature(report.data(), r)) return kFailed;
    sent += payload;
  }

  uint32_t settle = dwSettleDelay.exchange(0);
  qx::Clock().SleepMs(settle != 0 ? settle : kDefaultSettleMs);
  for (;;) {
    std::fill(report.begin(), report.end(), 0);
    report[0] = kReportId;
    if (!StillOpen(device.get()) || !device->GetFeature(report.data(), r)) return kFailed;
    if (report[2] == kBusyMarker) {
      // The key stays busy for as long as the customer takes at its keypad; a failed read (the key
      // pulled out, the device closed) or EndKeypadWaits (the key gone, the manager ending) ends
      // the wait.
      if (keypadWaitsEnded_.load()) return Transfer::kWaitEnded;
      qx::Clock().SleepMs(kBusyPollMs);
      if (keypadWaitsEnded_.load()) return Transfer::kWaitEnded;
      continue;
    }
    size_t k = report[1] > c ? c : report[1];
    if (k > 0) {
      if (k > capacity - count) return kFailed;  // more than the answer buffer: treated as a failed read
      std::memcpy(answer + count, report.data() + kHeader, k);
      count += k;
    }
    if (report[0] == 0) return Transfer::kDone;
  }
}
