#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qx {
namespace {

class SystemClock : public IClock {
 public:
  uint64_t NowMs() override {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

SystemClock g_system;
std::atomic<IClock*> g_clock{&g_system};

}  // namespace

IClock& Clock() { return *g_clock.load(std::memory_order_acquire); }

IClock* SetClock(IClock* clock) {
  IClock* prev = g_clock.exchange(clock ? clock : &g_system, std::memory_order_acq_rel);
  return prev == &g_system ? nullptr : prev;
}

}  // namespace qx
