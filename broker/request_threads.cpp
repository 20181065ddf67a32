#include "broker/request_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/trace.h"

namespace qx {

struct RequestThreads::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  size_t parked = 0;
};

namespace {

constexpr auto kParkTime = std::chrono::seconds(10);

void ThreadLoop(std::shared_ptr<RequestThreads::State> s) {
  std::unique_lock<std::mutex> l(s->lock);
  for (;;) {
    if (!s->jobs.empty()) {
      std::function<void()> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      l.unlock();
      job();
      job = nullptr;
      l.lock();
      continue;
    }
    ++s->parked;
    bool got = s->wake.wait_for(l, kParkTime, [&] { return !s->jobs.empty(); });
    --s->parked;
    if (!got) return;
  }
}

}  // namespace

RequestThreads::RequestThreads() : state_(std::make_shared<State>()) {}

RequestThreads::~RequestThreads() = default;

bool RequestThreads::Start(std::function<void()> job) {
  std::unique_lock<std::mutex> l(state_->lock);
  state_->jobs.push_back(std::move(job));
  // Every queued job needs a parked thread of its own; otherwise it gets a new one.
  if (state_->parked >= state_->jobs.size()) {
    l.unlock();
    state_->wake.notify_one();
    return true;
  }
  l.unlock();
  try {
    std::thread(ThreadLoop, state_).detach();
    return true;
  } catch (const std::system_error& e) {
    TraceLine(kTraceError, "request thread not started: %s", e.what());
  }
  return false;
}

}  // namespace qx
