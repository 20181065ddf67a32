#include "broker/request_threads.h"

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

bool StartStdThread(std::function<void()> threadMain) {
  try {
    std::thread(std::move(threadMain)).detach();
    return true;
  } catch (const std::system_error& e) {
    TraceLine(kTraceError, "request thread not started: %s", e.what());
  }
  return false;
}

}  // namespace

struct RequestThreads::State {
  explicit State(Starter s) : starter(std::move(s)) {}
  const Starter starter;
  mutable std::mutex lock;
  mutable std::condition_variable idle;
  std::vector<Slot*> parked;  // most recently parked last: its stack is still warm
  size_t running = 0;

  void Finished() {
    std::lock_guard<std::mutex> l(lock);
    if (--running == 0) idle.notify_all();
  }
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

void ThreadLoop(const std::shared_ptr<RequestThreads::State>& s, std::function<void()> job) {
  Slot slot;
  for (;;) {
    job();
    job = nullptr;  // what the job held goes before it counts as finished
    {
      std::lock_guard<std::mutex> l(s->lock);
      s->parked.push_back(&slot);
      if (--s->running == 0) s->idle.notify_all();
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

RequestThreads::RequestThreads(Starter starter)
    : state_(std::make_shared<State>(starter ? std::move(starter) : Starter(StartStdThread))) {}

RequestThreads::~RequestThreads() = default;

bool RequestThreads::HandToParked(std::function<void()>& job) {
  Slot* slot = nullptr;
  {
    std::lock_guard<std::mutex> l(state_->lock);
    if (state_->parked.empty()) return false;
    slot = state_->parked.back();
    state_->parked.pop_back();
    ++state_->running;
  }
  {
    std::lock_guard<std::mutex> l(slot->lock);
    slot->job = std::move(job);
    slot->handed = true;
  }
  slot->wake.notify_one();
  return true;
}

bool RequestThreads::Start(std::function<void()> job) {
  if (HandToParked(job)) return true;
  {
    std::lock_guard<std::mutex> l(state_->lock);
    ++state_->running;
  }
  std::shared_ptr<State> s = state_;
  if (state_->starter([s, job = std::move(job)]() mutable { ThreadLoop(s, std::move(job)); })) return true;
  state_->Finished();
  return false;
}

size_t RequestThreads::Running() const {
  std::lock_guard<std::mutex> l(state_->lock);
  return state_->running;
}

bool RequestThreads::WaitIdle(std::chrono::milliseconds slice) const {
  std::unique_lock<std::mutex> l(state_->lock);
  return state_->idle.wait_for(l, slice, [&] { return state_->running == 0; });
}

}  // namespace qx
