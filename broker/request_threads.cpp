#include "broker/request_threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/trace.h"

namespace qx {
namespace {

constexpr auto kParkTime = std::chrono::seconds(10);

// A parked thread: the job handed to it, and its own wake-up, so that a hand-over wakes exactly one
// thread and takes no lock that other threads hold for long.
struct Slot {
  std::mutex lock;
  std::condition_variable wake;
  std::function<void()> job;
  bool handed = false;
};

}  // namespace

struct RequestThreads::State {
  std::mutex lock;
  std::vector<Slot*> parked;  // most recently parked last: its stack is still warm
};

namespace {

// Takes slot out of the parked list unless a hand-over already did; true when it was still there.
bool Unpark(RequestThreads::State& s, Slot* slot) {
  std::lock_guard<std::mutex> l(s.lock);
  for (auto it = s.parked.begin(); it != s.parked.end(); ++it) {
    if (*it == slot) {
      s.parked.erase(it);
      return true;
    }
  }
  return false;
}

void ThreadLoop(std::shared_ptr<RequestThreads::State> s, std::function<void()> job) {
  Slot slot;
  for (;;) {
    job();
    job = nullptr;
    {
      std::lock_guard<std::mutex> l(s->lock);
      s->parked.push_back(&slot);
    }
    std::unique_lock<std::mutex> l(slot.lock);
    if (!slot.wake.wait_for(l, kParkTime, [&] { return slot.handed; })) {
      l.unlock();
      if (Unpark(*s, &slot)) return;
      // A hand-over came between the time-out and the unparking: take it.
      l.lock();
      slot.wake.wait(l, [&] { return slot.handed; });
    }
    job = std::move(slot.job);
    slot.handed = false;
  }
}

}  // namespace

RequestThreads::RequestThreads() : state_(std::make_shared<State>()) {}

RequestThreads::~RequestThreads() = default;

bool RequestThreads::Start(std::function<void()> job) {
  Slot* slot = nullptr;
  {
    std::lock_guard<std::mutex> l(state_->lock);
    if (!state_->parked.empty()) {
      slot = state_->parked.back();
      state_->parked.pop_back();
    }
  }
  if (slot != nullptr) {
    {
      std::lock_guard<std::mutex> l(slot->lock);
      slot->job = std::move(job);
      slot->handed = true;
    }
    slot->wake.notify_one();
    return true;
  }
  try {
    std::thread(ThreadLoop, state_, std::move(job)).detach();
    return true;
  } catch (const std::system_error& e) {
    TraceLine(kTraceError, "request thread not started: %s", e.what());
  }
  return false;
}

}  // namespace qx
