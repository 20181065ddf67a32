#pragma once
// The manager without its windows: owns the key list, builds a context for each key present at
// start, runs the message window that serves client requests, and runs the main thread's event loop
// over the descriptors that the parts above it watch (the main window, device changes).
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/dispatcher.h"
#include "keys/key_list.h"
#include "keys/key_services.h"
#include "broker/msg_wnd.h"

namespace qx {

class CManagerCore {
 public:
  // keyBuilder builds key contexts (CKeyContext::Build with this core's services when empty).
  explicit CManagerCore(CKeyList::Builder keyBuilder = nullptr);
  // Stops serving requests; requests still running keep what they use alive until they end.
  ~CManagerCore();
  CManagerCore(const CManagerCore&) = delete;
  CManagerCore& operator=(const CManagerCore&) = delete;

  // Creates the message window and starts its worker; false (error set) on failure.
  bool StartMessageWindow(std::string* error);
  // The request threads are made by starter (tests make it fail); set before StartMessageWindow.
  void SetRequestThreadStarter(RequestThreads::Starter starter) { threadStarter_ = std::move(starter); }

  // The end of serving, before anything that a request reaches (the windows, the face's user
  // interface) is destroyed: no request is taken any more, every question goes to the headless user
  // interface, every keypad wait ends (its request answers cancelled), and then it waits until no
  // request runs, calling serve between short waits (the window thread serves what the requests hand
  // to it meanwhile). Gives up after limit; true when no request runs any more.
  bool EndRequests(std::chrono::milliseconds limit, const std::function<void()>& serve = nullptr);
  // Requests handed to their threads and not yet finished.
  size_t RunningRequests() const;

  CKeyList& Keys();
  // The windows and certificate hooks the contexts built here reach; the face puts its own in.
  CKeyServices& Services() { return *services_; }
  // The Hello answer of this manager instance.
  uint32_t Token() const { return token_; }

  // Watches fd on the main thread: onReadable runs whenever it is readable, until Unwatch.
  void Watch(int fd, std::function<void()> onReadable);
  void Unwatch(int fd);
  // Hands work to the loop's thread from any thread, without waiting; it runs in the order handed.
  void Post(std::function<void()> work);
  // Runs what was handed over so far, on the calling thread (tests drive the loop's thread so).
  void RunPending();
  // Runs the event loop until Stop; returns 0, or 1 when polling failed.
  int Run();
  // Ends Run; safe from a signal handler and from any thread.
  void Stop();

 private:
  struct Shared;
  struct Watched {
    int fd;
    std::function<void()> onReadable;
  };
  std::shared_ptr<CKeyServices> services_ = std::make_shared<CKeyServices>();
  std::shared_ptr<Shared> shared_;
  RequestThreads::Starter threadStarter_;
  std::unique_ptr<QXUKeyMsgWnd> msgWnd_;
  std::vector<Watched> watched_;
  std::mutex postLock_;
  std::deque<std::function<void()>> posted_;
  std::atomic<bool> stopRequested_{false};
  int wakeFd_ = -1;
  uint32_t token_;
};

}  // namespace qx
