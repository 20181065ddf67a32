#pragma once
// The hidden window that receives the requests of other processes. Its handler only copies a request
// into the locked queue and wakes the worker; the worker hands each queued request to a thread of its
// own, which runs the dispatcher. Nothing is answered here.
#include <atomic>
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
#include "keys/requester.h"
#include "platform/msgbus.h"

namespace qx {

using rec::kHostWindowTitle;

class QXUKeyMsgWnd {
 public:
  // Runs one request, sent by sender, on the calling thread (the dispatcher).
  using RequestHandler = std::function<void(const uint8_t* data, size_t size, const ClientId& sender)>;

  explicit QXUKeyMsgWnd(RequestHandler handler);
  // Destroys the window if that has not happened and waits for the worker (not for requests).
  ~QXUKeyMsgWnd();
  QXUKeyMsgWnd(const QXUKeyMsgWnd&) = delete;
  QXUKeyMsgWnd& operator=(const QXUKeyMsgWnd&) = delete;

  // Registers the window under its title and starts the worker; false (error set) on failure.
  bool Create(std::string* error = nullptr);
  // Starts the worker without registering a window: requests come through OnCopyData only.
  void StartWorker();
  // The WM_COPYDATA handler: an empty request or one above 3000 bytes is dropped. sender is the
  // client process as the socket vouches for it.
  void OnCopyData(const void* data, size_t size, const ClientId& sender = ClientId{});
  // Sets the stop flag and wakes the worker, which ends without running what is still queued.
  void DestroyWindow();

  // Waits until the worker has ended (after DestroyWindow), for an orderly end of the process.
  void JoinWorker();

  size_t QueuedCount();
  bool IsWorkerRunning() const { return workerRunning_.load(); }
  // How the worker ended: 0 stop flag, 1 stop event, 2 failed wait; -1 while it runs.
  int WorkerExitCode() const { return workerExit_.load(); }

 private:
  struct Record {
    uint8_t data[rec::kMaxRequest];
    uint32_t size;
    ClientId sender;
  };
  enum class Wake { kStop, kRequest };
  int WorkerMain();
  std::unique_ptr<Record> Pop();
  // The two auto-reset events, stop and request (one bit each), and the wait for either (stop wins
  // a tie).
  static constexpr uint32_t kStopEvent = 1;
  static constexpr uint32_t kRequestEvent = 2;
  void Signal(uint32_t event);
  Wake WaitEvents();

  std::shared_ptr<RequestHandler> handler_;
  std::mutex queueLock_;
  std::deque<std::unique_ptr<Record>> queue_;
  std::atomic<uint32_t> events_{0};
  std::atomic<uint32_t> stopFlag_{0};
  std::atomic<bool> workerRunning_{false};
  std::atomic<int> workerExit_{-1};
  std::thread worker_;
  RequestThreads requestThreads_;
  std::unique_ptr<msgbus::Window> window_;
};

}  // namespace qx
