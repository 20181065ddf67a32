// Input: byte 0 picks the report length (10 to 73), byte 1 the command length (1 to 256, so that
// refused frames are reached too); the rest is the stream of answer reports the device hands back,
// R bytes each. When the stream runs dry the device fails its reads, as a pulled key does.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/hid.h"
#include "base/clock.h"
#include "transport/hid_manager.h"

namespace {

class StreamDevice : public qx::hid::IDevice {
 public:
  StreamDevice(size_t r, const uint8_t* data, size_t size) : r_(r), data_(data), size_(size) {}
  size_t FeatureReportLength() const override { return r_; }
  bool SetFeature(const uint8_t* report, size_t len) override { return len == r_ && report[0] == 3; }
  bool GetFeature(uint8_t* report, size_t len) override {
    if (len != r_ || size_ - pos_ < r_) return false;
    std::memcpy(report, data_ + pos_, r_);
    pos_ += r_;
    return true;
  }

 private:
  size_t r_;
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class StreamBackend : public qx::hid::IBackend {
 public:
  StreamBackend(size_t r, const uint8_t* data, size_t size) : r_(r), data_(data), size_(size) {}
  bool Enumerate(std::vector<qx::hid::DeviceInfo>&) override { return true; }
  std::unique_ptr<qx::hid::IDevice> Open(const std::string&) override {
    return std::make_unique<StreamDevice>(r_, data_, size_);
  }

 private:
  size_t r_;
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static qx::FakeClock clock;
  qx::ScopedClock scopedClock(&clock);
  size_t r = 10 + data[0] % 64;
  size_t n = 1 + data[1];
  StreamBackend backend(r, data + 2, size - 2);
  qx::hid::IBackend* previous = qx::hid::SetBackend(&backend);
  {
    CHidManager hid;
    if (hid.Open("fuzz") == 1) {
      qx::ByteBuffer command(n, 0x5A), answer;
      uint16_t sw = 0;
      for (int i = 0; i < 2; ++i) {
        if (hid.SendRcvCmd(command, answer, sw) == 1 && answer.size() > CHidManager::kMaxAnswer - 6) std::abort();
      }
    }
  }
  qx::hid::SetBackend(previous);
  return 0;
}
