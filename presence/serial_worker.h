#pragma once
// Runs jobs one after the other, in the order they were handed over, on a thread of its own that
// starts with the first job. Handing a job over never waits for a job to run.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qx {

class CSerialWorker {
 public:
  CSerialWorker() = default;
  // Stop().
  ~CSerialWorker();
  CSerialWorker(const CSerialWorker&) = delete;
  CSerialWorker& operator=(const CSerialWorker&) = delete;

  // Queues job; false once stopped, or when no thread could be started (the job is dropped then).
  bool Post(std::function<void()> job);
  // Waits until every job handed over so far has run.
  void WaitIdle();
  // Whether a job runs now.
  bool Busy();
  // Takes no more jobs, drops the queued ones and waits for the one that runs.
  void Stop();

 private:
  void Main();

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace qx
