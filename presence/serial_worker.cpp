#include "presence/serial_worker.h"

#include <system_error>

#include "support/trace.h"

namespace qx {

CSerialWorker::~CSerialWorker() { Stop(); }

bool CSerialWorker::Post(std::function<void()> job) {
  std::lock_guard g(lock_);
  if (stopped_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Main(); });
    } catch (const std::system_error& e) {
      TraceLine(kTraceError, "worker thread not started: %s", e.what());
      return false;
    }
  }
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void CSerialWorker::WaitIdle() {
  std::unique_lock g(lock_);
  idle_.wait(g, [this] { return jobs_.empty() && !running_; });
}

bool CSerialWorker::Busy() {
  std::lock_guard g(lock_);
  return running_;
}

void CSerialWorker::Stop() {
  std::thread t;
  {
    std::lock_guard g(lock_);
    stopped_ = true;
    jobs_.clear();
    wake_.notify_one();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void CSerialWorker::Main() {
  std::unique_lock g(lock_);
  for (;;) {
    wake_.wait(g, [this] { return stopped_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      idle_.notify_all();
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    g.unlock();
    job();
    job = nullptr;  // what the job holds goes on this thread, not under the lock
    g.lock();
    running_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

}  // namespace qx
