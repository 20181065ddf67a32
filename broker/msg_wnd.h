#pragma once
// The hidden window that receives the requests of other processes and hands each to a thread of its
// own, which runs the dispatcher. Nothing is answered here.
//
// One request thread at a time receives on the window. It hands the receiving on to a parked request
// thread and runs the request itself, so that a request costs no hop between threads beyond the
// one a bare datagram costs. When no thread is parked, or earlier requests still wait for theirs, the
// request goes into the locked queue and the worker hands it to a thread (a new one when none is
// parked); a request for which no thread can be had is refused on the worker, so that its client is
// answered all the same.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "records/record_layout.h"
#include "broker/request_threads.h"
#include "keys/requester.h"

namespace qx {

using rec::kHostWindowTitle;

class QXUKeyMsgWnd {
 public:
  // Runs one request, sent by sender, on the calling thread (the dispatcher).
  using RequestHandler = std::function<void(const uint8_t* data, size_t size, const ClientId& sender)>;
  // Answers, on the worker, a request that no thread could be had for.
  using RefusalHandler = std::function<void(const uint8_t* data, size_t size)>;

  // starter makes the request threads (RequestThreads' own when empty).
  explicit QXUKeyMsgWnd(RequestHandler handler, RefusalHandler refuse = nullptr,
                        RequestThreads::Starter starter = nullptr);
  // Destroys the window if that has not happened and waits for the worker (not for requests).
  ~QXUKeyMsgWnd();
  QXUKeyMsgWnd(const QXUKeyMsgWnd&) = delete;
  QXUKeyMsgWnd& operator=(const QXUKeyMsgWnd&) = delete;

  // Registers the window under its title, starts the worker and the receiving; false (error set) on
  // failure.
  bool Create(std::string* error = nullptr);
  // Starts the worker without registering a window: requests come through OnCopyData only.
  void StartWorker();
  // The WM_COPYDATA handler: an empty request or one above 3000 bytes is dropped. sender is the
  // client process as the socket vouches for it.
  void OnCopyData(const void* data, size_t size, const ClientId& sender = ClientId{});
  // Sets the stop flag, wakes the worker, which ends without running what is still queued, and ends
  // the receiving; the window is unregistered when this returns.
  void DestroyWindow();

  // Waits until the worker has ended (after DestroyWindow), for an orderly end of the process.
  void JoinWorker();

  size_t QueuedCount();
  // Requests handed to their threads and not yet finished, and the thread that receives while the
  // window exists.
  size_t RunningCount() const;
  // Waits at most slice until RunningCount() is 0; true when it is.
  bool WaitRequestsIdle(std::chrono::milliseconds slice) const;
  bool IsWorkerRunning() const;
  // How the worker ended: 0 stop flag, 1 stop event, 2 failed wait; -1 while it runs.
  int WorkerExitCode() const;

  // What the worker, the receiving thread and the request threads share; it lives as long as any
  // of them uses it.
  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
  std::thread worker_;
};

}  // namespace qx
