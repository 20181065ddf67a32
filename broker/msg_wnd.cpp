#include "broker/msg_wnd.h"

#include <cstring>

#include "broker/records.h"
#include "support/trace.h"

namespace qx {

QXUKeyMsgWnd::QXUKeyMsgWnd(RequestHandler handler)
    : handler_(std::make_shared<RequestHandler>(std::move(handler))) {}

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
    // The sender's start time is read on receipt, while its pid surely still names it.
    if (m.id == msgbus::kWmCopyData) OnCopyData(m.data.data(), m.data.size(), ClientIdOf(m.senderPid));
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

void QXUKeyMsgWnd::OnCopyData(const void* data, size_t size, const ClientId& sender) {
  if (size == 0 || data == nullptr) return;
  if (size > rec::kMaxRequest) return;  // no client sends more than one request record
  auto record = std::make_unique<Record>();
  std::memcpy(record->data, data, size);
  record->size = static_cast<uint32_t>(size);
  record->sender = sender;
  size_t count;
  {
    std::lock_guard<std::mutex> l(queueLock_);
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

std::unique_ptr<QXUKeyMsgWnd::Record> QXUKeyMsgWnd::Pop() {
  std::lock_guard<std::mutex> l(queueLock_);
  if (queue_.empty()) return nullptr;
  std::unique_ptr<Record> r = std::move(queue_.front());
  queue_.pop_front();
  return r;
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
    while (std::unique_ptr<Record> record = Pop()) {
      std::shared_ptr<RequestHandler> handler = handler_;
      // The job owns its record; the request thread wipes it, since it may hold PIN blocks.
      auto job = [handler, r = std::shared_ptr<Record>(std::move(record))] {
        (*handler)(r->data, r->size, r->sender);
        rec::Wipe(r->data, r->size);
      };
      requestThreads_.Start(std::move(job));
    }
    if (WaitEvents() == Wake::kStop) return 1;
    if (stopFlag_.load() != 0) return 0;
  }
}

}  // namespace qx
