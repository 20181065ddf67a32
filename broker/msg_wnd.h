#pragma once
// The hidden window that receives the requests of other processes. Its handler only copies a request
// and hands it to a parked request thread when one waits and nothing is queued before it; otherwise
// it queues the request and wakes the worker, which hands each queued request to a thread of its
// own (a parked one or a new one). That thread runs the dispatcher. A request for which no thread
// can be had is refused on the worker, so that its client is answered all the same.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/record_layout.h"
#include "broker/request_threads.h"
#include "platform/msgbus.h"

namespace qx {

using rec::kHostWindowTitle;

class QXUKeyMsgWnd {
 public:
  // Runs one request on the calling thread (the dispatcher).
  using RequestHandler = std::function<void(const uint8_t* data, size_t size)>;
  // Answers, on the worker, a request that no thread could be had for.
  using RefusalHandler = std::function<void(const uint8_t* data, size_t size)>;

  // starter makes the request threads (RequestThreads' own when empty).
  explicit QXUKeyMsgWnd(RequestHandler handler, RefusalHandler refuse = nullptr,
                        RequestThreads::Starter starter = nullptr);
  // Destroys the window if that has not happened and waits for the worker (not for requests).
  ~QXUKeyMsgWnd();
  QXUKeyMsgWnd(const QXUKeyMsgWnd&) = delete;
  QXUKeyMsgWnd& operator=(const QXUKeyMsgWnd&) = delete;

  // Registers the window under its title and starts the worker; false (error set) on failure.
  bool Create(std::string* error = nullptr);
  // Starts the worker without registering a window: requests come through OnCopyData only.
  void StartWorker();
  // The WM_COPYDATA handler: an empty request or one above 3000 bytes is dropped.
  void OnCopyData(const void* data, size_t size);
  // Sets the stop flag and wakes the worker, which ends without running what is still queued.
  void DestroyWindow();

  // Waits until the worker has ended (after DestroyWindow), for an orderly end of the process.
  void JoinWorker();

  size_t QueuedCount();
  // Requests handed to their threads and not yet finished.
  size_t RunningCount() const { return requestThreads_.Running(); }
  // Waits at most slice until no request runs; true when none does.
  bool WaitRequestsIdle(std::chrono::milliseconds slice) const { return requestThreads_.WaitIdle(slice); }
  bool IsWorkerRunning() const { return workerRunning_.load(); }
  // How the worker ended: 0 stop flag, 1 stop event, 2 failed wait; -1 while it runs.
  int WorkerExitCode() const { return workerExit_.load(); }

 private:
  struct Record {
    uint8_t data[rec::kMaxRequest];
    uint32_t size;
  };
  enum class Wake { kStop, kRequest };
  int WorkerMain();
  // The front record; the worker counts as starting a thread for it until Started().
  std::shared_ptr<Record> Pop();
  void Started();
  std::function<void()> Job(std::shared_ptr<Record> record) const;
  // The two auto-reset events, stop and request (one bit each), and the wait for either (stop wins
  // a tie).
  static constexpr uint32_t kStopEvent = 1;
  static constexpr uint32_t kRequestEvent = 2;
  void Signal(uint32_t event);
  Wake WaitEvents();

  std::shared_ptr<RequestHandler> handler_;
  RefusalHandler refuse_;
  std::mutex queueLock_;
  std::deque<std::shared_ptr<Record>> queue_;
  // The worker is handing a popped record to a thread: a later request must not overtake it.
  uint32_t starting_ = 0;
  std::atomic<uint32_t> events_{0};
  std::atomic<uint32_t> stopFlag_{0};
  std::atomic<bool> workerRunning_{false};
  std::atomic<int> workerExit_{-1};
  std::thread worker_;
  RequestThreads requestThreads_;
  std::unique_ptr<msgbus::Window> window_;
};

}  // namespace qx
