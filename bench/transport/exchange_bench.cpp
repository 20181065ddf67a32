// The host's own cost of one command exchange: framing, cutting into reports, collecting and
// checking the answer, with a device that answers at once and a clock whose waits cost nothing.
// Side by side with a bare copy of the same frame, the floor any transport pays.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "platform/hid.h"
#include "base/clock.h"
#include "transport/hid_manager.h"

namespace {

constexpr size_t kReportLength = 64;
constexpr size_t kPayload = kReportLength - 9;

// Answers every frame at once with a 2-byte answer and 9000 in one report.
class InstantDevice : public qx::hid::IDevice {
 public:
  size_t FeatureReportLength() const override { return kReportLength; }
  bool SetFeature(const uint8_t* report, size_t len) override {
    benchmark::DoNotOptimize(report[8]);
    return len == kReportLength;
  }
  bool GetFeature(uint8_t* report, size_t len) override {
    static const uint8_t kAnswer[] = {0x00, 0x00, 0x05, 0x12, 0x34, 0x90, 0x00, 0x00};
    report[0] = 0;
    report[1] = sizeof kAnswer;
    report[2] = 0;
    std::memcpy(report + 8, kAnswer, sizeof kAnswer);
    return len == kReportLength;
  }
};

class InstantBackend : public qx::hid::IBackend {
 public:
  bool Enumerate(std::vector<qx::hid::DeviceInfo>&) override { return true; }
  std::unique_ptr<qx::hid::IDevice> Open(const std::string&) override { return std::make_unique<InstantDevice>(); }
};

void BM_Exchange(benchmark::State& state) {
  qx::FakeClock clock;
  qx::ScopedClock scopedClock(&clock);
  InstantBackend backend;
  qx::hid::IBackend* previous = qx::hid::SetBackend(&backend);
  CHidManager hid;
  if (hid.Open("bench") != 1) state.SkipWithError("open failed");
  qx::ByteBuffer command(static_cast<size_t>(state.range(0)), 0x5A), answer;
  uint16_t sw = 0;
  for (auto _ : state) {
    if (hid.SendRcvCmd(command, answer, sw) != 1) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["reports"] = static_cast<double>((command.size() + 3 + kPayload - 1) / kPayload);
  qx::hid::SetBackend(previous);
}

void BM_MemcpyOfTheFrame(benchmark::State& state) {
  qx::ByteBuffer frame(static_cast<size_t>(state.range(0)) + 3, 0x5A), copy(frame.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

// A SELECT, a one-report command of the payload's size, and the longest command.
BENCHMARK(BM_Exchange)->Arg(7)->Arg(52)->Arg(253);
BENCHMARK(BM_MemcpyOfTheFrame)->Arg(7)->Arg(52)->Arg(253);

}  // namespace

BENCHMARK_MAIN();
