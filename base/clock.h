#pragma once
// Every wait of the key protocol goes through one clock, so that unit tests replace it and never sleep.
#include <cstdint>

namespace qx {

class IClock {
 public:
  virtual ~IClock() = default;
  virtual uint64_t NowMs() = 0;          // monotonic milliseconds
  virtual void SleepMs(uint32_t ms) = 0;
};

// The process-wide clock: the real one unless a test installed another.
IClock& Clock();
// Installs a clock (nullptr restores the real one); returns the previous one.
IClock* SetClock(IClock* clock);

// A clock for tests: sleeping advances its time at once and is recorded.
class FakeClock : public IClock {
 public:
  uint64_t NowMs() override { return now_; }
  void SleepMs(uint32_t ms) override {
    now_ += ms;
    slept_ += ms;
    ++sleeps_;
  }
  void Advance(uint64_t ms) { now_ += ms; }
  uint64_t totalSleptMs() const { return slept_; }
  uint64_t sleepCount() const { return sleeps_; }

 private:
  uint64_t now_ = 1000;
  uint64_t slept_ = 0;
  uint64_t sleeps_ = 0;
};

// Installs a clock for a scope.
class ScopedClock {
 public:
  explicit ScopedClock(IClock* c) : previous_(SetClock(c)) {}
  ~ScopedClock() { SetClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  IClock* previous_;
};

}  // namespace qx
