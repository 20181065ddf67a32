#include "broker/msg_wnd.h"

#include <cstring>

#include "broker/records.h"
#include "support/trace.h"

namespace qx {

QXUKeyMsgWnd::QXUKeyMsgWnd(RequestHandler handler, RefusalHandler refuse, RequestThreads::Starter starter)
    : handler_(std::make_shared<RequestHandler>(std::move(handler))),
      refuse_(std::move(refuse)),
      requestThreads_(std::move(starter)) {}

QXUKeyMsgWnd::~QXUKeyMsgWnd() {
  DestroyWindow();
  JoinWorker();
  std::lock_guard<std::mutex> l(queueLock_);
  for (auto& r : queue_) rec::Wipe(r->data, r->size);
}

bool QXUKeyMsgWnd::Create(std::string* error) {
  window_ = msgbus::Window::Register(kHostWindowTitle, "", error);
  if (!window_) return false;
  StartWorker();
  window_->StartThread([this](const msgbus::Message& m) {
    if (m.id == msgbus::kWmCopyData) OnCopyData(m.data.data(), m.data.size());
  });
  return true;
}

void QXUKeyMsgWnd::StartWorker() {
  if (worker_.joinable()) return;
  workerRunning_.store(true);
  worker_ = std::thread([this] {
    workerExit_.store(WorkerMain());
    workerRunning_.store(false);
  });
}

void QXUKeyMsgWnd::OnCopyData(const void* data, size_t size) {
  if (size == 0 || data == nullptr) return;
  if (size > rec::kMaxRequest) return;  // no client sends more than one request record
  auto record = std::make_shared<Record>();
  std::memcpy(record->data, data, size);
  record->size = static_cast<uint32_t>(size);
  size_t count;
  {
    std::lock_guard<std::mutex> l(queueLock_);
    // Straight to a parked thread, unless earlier requests still wait for theirs: one hop less than
    // through the worker, which only starts threads.
    if (queue_.empty() && starting_ == 0 && stopFlag_.load() == 0) {
      std::function<void()> job = Job(record);
      if (requestThreads_.HandToParked(job)) return;
    }
    queue_.push_back(std::move(record));
    count = queue_.size();
  }
  // The worker drains the queue to empty before it waits, so only the first push after that needs
  // to wake it; an earlier signal stays set until its next wait.
  if (count == 1) Signal(kRequestEvent);
}

void QXUKeyMsgWnd::DestroyWindow() {
  stopFlag_.store(1);
  Signal(kStopEvent);
  window_.reset();
}

void QXUKeyMsgWnd::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

size_t QXUKeyMsgWnd::QueuedCount() {
  std::lock_guard<std::mutex> l(queueLock_);
  return queue_.size();
}

std::shared_ptr<QXUKeyMsgWnd::Record> QXUKeyMsgWnd::Pop() {
  std::lock_guard<std::mutex> l(queueLock_);
  if (queue_.empty()) return nullptr;
  std::shared_ptr<Record> r = std::move(queue_.front());
  queue_.pop_front();
  ++starting_;
  return r;
}

void QXUKeyMsgWnd::Started() {
  std::lock_guard<std::mutex> l(queueLock_);
  --starting_;
}

std::function<void()> QXUKeyMsgWnd::Job(std::shared_ptr<Record> record) const {
  // The job owns its record; the request thread wipes it, since it may hold PIN blocks.
  return [handler = handler_, r = std::move(record)] {
    (*handler)(r->data, r->size);
    rec::Wipe(r->data, r->size);
  };
}

void QXUKeyMsgWnd::Signal(uint32_t event) {
  events_.fetch_or(event);
  events_.notify_one();
}

QXUKeyMsgWnd::Wake QXUKeyMsgWnd::WaitEvents() {
  for (;;) {
    uint32_t v = events_.load();
    if (v & kStopEvent) {
      events_.fetch_and(~kStopEvent);
      return Wake::kStop;
    }
    if (v & kRequestEvent) {
      events_.fetch_and(~kRequestEvent);
      return Wake::kRequest;
    }
    events_.wait(0);
  }
}

int QXUKeyMsgWnd::WorkerMain() {
  if (stopFlag_.load() != 0) return 0;
  for (;;) {
    while (std::shared_ptr<Record> record = Pop()) {
      if (!requestThreads_.Start(Job(record))) {
        // Its client would wait out its time-out for an answer that never comes.
        TraceLine(kTraceError, "no thread for a request of %u bytes: refused", record->size);
        if (refuse_) refuse_(record->data, record->size);
        rec::Wipe(record->data, record->size);
      }
      Started();
    }
    if (WaitEvents() == Wake::kStop) return 1;
    if (stopFlag_.load() != 0) return 0;
  }
}

}  // namespace qx
