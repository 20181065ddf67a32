#include "broker/msg_wnd.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "broker/records.h"
#include "platform/msgbus.h"
#include "support/trace.h"

namespace qx {
namespace {

struct Record {
  uint8_t data[rec::kMaxRequest];
  uint32_t size;
  ClientId sender;
};

// A copy of a request, or nullptr for one that is empty or larger than any request record.
std::shared_ptr<Record> Copy(const void* data, size_t size, const ClientId& sender) {
  if (size == 0 || data == nullptr) return nullptr;
  if (size > rec::kMaxRequest) return nullptr;  // no client sends more than one request record
  auto record = std::make_shared<Record>();
  std::memcpy(record->data, data, size);
  record->size = static_cast<uint32_t>(size);
  record->sender = sender;
  return record;
}

// The two auto-reset events of the worker, stop and request (one bit each).
constexpr uint32_t kStopEvent = 1;
constexpr uint32_t kRequestEvent = 2;

}  // namespace

struct QXUKeyMsgWnd::Shared {
  Shared(RequestHandler h, RefusalHandler r, RequestThreads::Starter starter)
      : handler(std::move(h)), refuse(std::move(r)), threads(std::move(starter)) {}
  ~Shared() {
    for (auto& r : queue) rec::Wipe(r->data, r->size);
    if (stopFd >= 0) ::close(stopFd);
  }

  const RequestHandler handler;
  const RefusalHandler refuse;
  RequestThreads threads;

  std::mutex queueLock;
  std::deque<std::shared_ptr<Record>> queue;
  // The worker is handing a popped record to a thread: a later request must not overtake it.
  uint32_t starting = 0;
  std::atomic<uint32_t> events{0};
  std::atomic<uint32_t> stopFlag{0};
  std::atomic<bool> workerRunning{false};
  std::atomic<int> workerExit{-1};

  // The window, and the threads that receive on it. Each waits on an epoll set of its own that
  // wakes only one of them per datagram; taking a message from the window is serialised.
  std::mutex receiveLock;
  std::unique_ptr<msgbus::Window> window;
  int stopFd = -1;  // readable once the window is destroyed: the receiving ends
  uint32_t receivers = 0;  // under queueLock: threads waiting on the window now
  std::atomic<bool> receiverWanted{false};

  static constexpr uint32_t kReceiverEvent = 4;
  void Run(Record& r) {
    handler(r.data, r.size, r.sender);
    // It may hold PIN blocks.
    rec::Wipe(r.data, r.size);
  }

  static std::function<void()> Job(const std::shared_ptr<Shared>& s, std::shared_ptr<Record> record) {
    return [s, r = std::move(record)] { s->Run(*r); };
  }

  void Signal(uint32_t event) {
    events.fetch_or(event);
    events.notify_one();
  }

  // Queues record for the worker; with handOver, first tries to give handOver to a parked thread
  // instead, unless earlier requests still wait for their threads (true then: nothing was queued).
  bool Queue(std::shared_ptr<Record> record, std::function<void()>* handOver) {
    size_t count;
    {
      std::lock_guard<std::mutex> l(queueLock);
      if (handOver != nullptr && queue.empty() && starting == 0 && stopFlag.load() == 0 &&
          threads.HandToParked(*handOver))
        return true;
      queue.push_back(std::move(record));
      count = queue.size();
    }
    // The worker drains the queue to empty before it waits, so only the first push after that
    // needs to wake it; an earlier signal stays set until its next wait.
    if (count == 1) Signal(kRequestEvent);
    return false;
  }

  std::shared_ptr<Record> Pop() {
    std::lock_guard<std::mutex> l(queueLock);
    if (queue.empty()) return nullptr;
    std::shared_ptr<Record> r = std::move(queue.front());
    queue.pop_front();
    ++starting;
    return r;
  }

  void Started() {
    std::lock_guard<std::mutex> l(queueLock);
    --starting;
  }

  // Waits for any event (stop wins a tie); true for the stop event.
  bool WaitEvents() {
    for (;;) {
      uint32_t v = events.load();
      if (v & kStopEvent) {
        events.fetch_and(~kStopEvent);
        return true;
      }
      if (v & (kRequestEvent | kReceiverEvent)) {
        events.fetch_and(~(kRequestEvent | kReceiverEvent));
        return false;
      }
      events.wait(0);
    }
  }

  // A thread to receive on the window when every receiving thread runs a request. While none can be
  // had, the worker takes the requests from the window itself and refuses them, until a receiving
  // thread is free again or a new one starts.
  static void StartReceiver(const std::shared_ptr<Shared>& s) {
    if (!s->receiverWanted.load()) return;
    bool told = false;
    for (;;) {
      if (s->stopFlag.load() != 0 || s->HasReceiver()) break;
      if (s->threads.Start([s] { Receive(s); })) return;
      if (!told) TraceLine(kTraceError, "no thread to receive requests on: they are refused until one is free");
      told = true;
      std::shared_ptr<Record> record;
      while (s->TakeOne(record) && record) {
        if (s->refuse) s->refuse(record->data, record->size);
        rec::Wipe(record->data, record->size);
        record.reset();
      }
      {
        // Under the lock: the window's descriptor is closed only under it, and the stop wakes this.
        std::lock_guard<std::mutex> l(s->receiveLock);
        if (!s->window) break;
        struct pollfd p[2] = {{s->stopFd, POLLIN, 0}, {s->window->fd(), POLLIN, 0}};
        if (::poll(p, 2, kRetryStartMs) < 0 && errno != EINTR) break;
      }
    }
    s->receiverWanted.store(false);
  }

  static constexpr int kRetryStartMs = 100;

  bool HasReceiver() {
    std::lock_guard<std::mutex> l(queueLock);
    return receivers > 0;
  }

  static int WorkerMain(const std::shared_ptr<Shared>& s) {
    if (s->stopFlag.load() != 0) return 0;
    for (;;) {
      while (std::shared_ptr<Record> record = s->Pop()) {
        if (!s->threads.Start(Job(s, record))) {
          // Its client would wait out its time-out for an answer that never comes.
          TraceLine(kTraceError, "no thread for a request of %u bytes: refused", record->size);
          if (s->refuse) s->refuse(record->data, record->size);
          rec::Wipe(record->data, record->size);
        }
        s->Started();
      }
      StartReceiver(s);
      if (s->WaitEvents()) return 1;
      if (s->stopFlag.load() != 0) return 0;
    }
  }

  // Takes one request from the window if one waits; false once the window is gone.
  bool TakeOne(std::shared_ptr<Record>& out) {
    std::lock_guard<std::mutex> l(receiveLock);
    if (stopFlag.load() != 0 || !window) return false;
    msgbus::Message m;
    while (window->Receive(m, 0)) {
      if (m.id != msgbus::kWmCopyData) continue;
      // The sender's start time is read on receipt, while its pid surely still names it.
      if ((out = Copy(m.data.data(), m.data.size(), ClientIdOf(m.senderPid)))) return true;
    }
    return true;
  }

  // Runs on a request thread for as long as the window exists: waits for a request, runs it and
  // waits again. Before running one it makes sure another thread goes on receiving (the worker
  // starts one when none waits), so that requests still run at once, each on a thread of its own.
  // An idle one of several receivers ends after a while.
  static void Receive(const std::shared_ptr<Shared>& s) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    bool watching = false, windowGone = true;
    {
      // Under the lock: the window's descriptor is closed only under it.
      std::lock_guard<std::mutex> l(s->receiveLock);
      struct epoll_event stop {EPOLLIN, {.u32 = 0}}, in {EPOLLIN | EPOLLEXCLUSIVE, {.u32 = 1}};
      windowGone = !s->window;
      watching = ep >= 0 && !windowGone && ::epoll_ctl(ep, EPOLL_CTL_ADD, s->stopFd, &stop) == 0 &&
                 ::epoll_ctl(ep, EPOLL_CTL_ADD, s->window->fd(), &in) == 0;
    }
    if (!watching) {
      if (!windowGone) TraceLine(kTraceError, "request window: cannot wait on it (%d)", errno);
      if (ep >= 0) ::close(ep);
      s->ReceiverEnded(false);
      return;
    }
    s->ReceiverStarted();
    for (;;) {
      struct epoll_event ev[2];
      int n = ::epoll_wait(ep, ev, 2, kIdleReceiverMs);
      if (n < 0 && errno != EINTR) break;
      if (n == 0) {
        if (s->LeaveIfSpare()) {
          ::close(ep);
          return;
        }
        continue;
      }
      std::shared_ptr<Record> record;
      if (!s->TakeOne(record)) break;
      if (!record) continue;
      s->Busy();
      s->Run(*record);
      record.reset();
      if (!s->Idle()) break;
    }
    ::close(ep);
    s->ReceiverEnded(true);
  }

  static constexpr int kIdleReceiverMs = 10000;

  void ReceiverStarted() {
    std::lock_guard<std::mutex> l(queueLock);
    ++receivers;
    receiverWanted.store(false);
  }
  // The thread takes a request: when it was the last one waiting, the worker starts another.
  void Busy() {
    bool want;
    {
      std::lock_guard<std::mutex> l(queueLock);
      want = --receivers == 0 && stopFlag.load() == 0 && !receiverWanted.exchange(true);
    }
    if (want) Signal(kReceiverEvent);
  }
  // Back from a request; false once the window is gone.
  bool Idle() {
    std::lock_guard<std::mutex> l(queueLock);
    if (stopFlag.load() != 0) return false;
    ++receivers;
    return true;
  }
  bool LeaveIfSpare() {
    std::lock_guard<std::mutex> l(queueLock);
    if (receivers <= 1 && stopFlag.load() == 0) return false;
    --receivers;
    return true;
  }
  void ReceiverEnded(bool counted) {
    std::lock_guard<std::mutex> l(queueLock);
    if (counted && receivers > 0 && stopFlag.load() == 0) --receivers;
    if (!counted) receiverWanted.store(false);
  }
};

QXUKeyMsgWnd::QXUKeyMsgWnd(RequestHandler handler, RefusalHandler refuse, RequestThreads::Starter starter)
    : s_(std::make_shared<Shared>(std::move(handler), std::move(refuse), std::move(starter))) {}

QXUKeyMsgWnd::~QXUKeyMsgWnd() {
  DestroyWindow();
  JoinWorker();
}

bool QXUKeyMsgWnd::Create(std::string* error) {
  if (s_->window) return true;
  s_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (s_->stopFd < 0) {
    if (error) *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  s_->window = msgbus::Window::Register(kHostWindowTitle, "", error);
  if (!s_->window) return false;
  StartWorker();
  std::shared_ptr<Shared> s = s_;
  if (!s_->threads.Start([s] { Shared::Receive(s); })) {
    if (error) *error = "no thread to receive requests on";
    DestroyWindow();
    return false;
  }
  return true;
}

void QXUKeyMsgWnd::StartWorker() {
  if (worker_.joinable()) return;
  s_->workerRunning.store(true);
  worker_ = std::thread([s = s_] {
    s->workerExit.store(Shared::WorkerMain(s));
    s->workerRunning.store(false);
  });
}

void QXUKeyMsgWnd::OnCopyData(const void* data, size_t size, const ClientId& sender) {
  std::shared_ptr<Record> record = Copy(data, size, sender);
  if (!record) return;
  // Straight to a parked thread, unless earlier requests still wait for theirs: one hop less than
  // through the worker, which only starts threads.
  std::function<void()> job = Shared::Job(s_, record);
  s_->Queue(std::move(record), &job);
}

void QXUKeyMsgWnd::DestroyWindow() {
  s_->stopFlag.store(1);
  s_->Signal(kStopEvent);
  if (s_->stopFd >= 0) {
    const uint64_t one = 1;
    (void)!::write(s_->stopFd, &one, sizeof one);
  }
  // The receiving thread lets go of the window once it has seen the stop.
  std::lock_guard<std::mutex> l(s_->receiveLock);
  s_->window.reset();
}

void QXUKeyMsgWnd::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

size_t QXUKeyMsgWnd::QueuedCount() {
  std::lock_guard<std::mutex> l(s_->queueLock);
  return s_->queue.size();
}

size_t QXUKeyMsgWnd::RunningCount() const { return s_->threads.Running(); }

bool QXUKeyMsgWnd::WaitRequestsIdle(std::chrono::milliseconds slice) const { return s_->threads.WaitIdle(slice); }

bool QXUKeyMsgWnd::IsWorkerRunning() const { return s_->workerRunning.load(); }

int QXUKeyMsgWnd::WorkerExitCode() const { return s_->workerExit.load(); }

}  // namespace qx
