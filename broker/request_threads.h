#pragma once
// Runs every job on a thread of its own, at once: a job never waits for another one to finish.
// Threads that finished a job stay parked for a while and take the next one, so that a request does
// not pay for creating a thread; a job that finds no parked thread gets a new one.
#include <functional>
#include <memory>

namespace qx {

class RequestThreads {
 public:
  RequestThreads();
  // Parked threads end on their own; running jobs are never waited for.
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // false when no thread could be started for the job; it is dropped then.
  bool Start(std::function<void()> job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qx
