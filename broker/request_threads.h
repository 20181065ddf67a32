#pragma once
// Runs every job on a thread of its own, at once: a job never waits for another one to finish, and a
// thread runs one job at a time. Threads that finished a job stay parked for a while and take the
// next one, so that a request does not pay for creating a thread; a job that finds no parked thread
// gets a new one.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qx {

class RequestThreads {
 public:
  // Starts threadMain on a new thread that nobody joins; false when no thread could be had.
  using Starter = std::function<bool(std::function<void()> threadMain)>;
  // A new thread per std::thread unless another starter is given (tests make it fail).
  explicit RequestThreads(Starter starter = nullptr);
  // Parked threads end on their own; running jobs are never waited for.
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Hands job to a parked thread; false, with job left as it was, when none is parked.
  bool HandToParked(std::function<void()>& job);
  // Hands job to a parked thread or a new one; false when no thread could be had (the job is
  // dropped then, with a trace line).
  bool Start(std::function<void()> job);

  // Jobs handed over and not yet finished (a finished job has let go of everything it held).
  size_t Running() const;
  // Waits at most slice for Running() to reach 0; true when it has.
  bool WaitIdle(std::chrono::milliseconds slice) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qx
