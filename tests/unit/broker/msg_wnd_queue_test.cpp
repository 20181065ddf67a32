#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "broker/msg_wnd.h"

namespace {

using namespace qx;
using namespace std::chrono_literals;

// Collects what the request threads ran; a test may hold every run until it lets them go.
class Runs {
 public:
  void Handle(const uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> l(lock_);
    seen_.emplace_back(data, data + size);
    threads_.insert(std::this_thread::get_id());
    ++running_;
    changed_.notify_all();
    changed_.wait_for(l, 20s, [&] { return !hold_; });
    --running_;
    changed_.notify_all();
  }
  // Waits (with a generous bound, so that a fault fails instead of hanging) until pred holds.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, 20s, [&] { return pred(*this); });
  }
  void Release() {
    std::lock_guard<std::mutex> l(lock_);
    hold_ = false;
    changed_.notify_all();
  }
  void Hold() { hold_ = true; }
  size_t count() const { return seen_.size(); }
  int running() const { return running_; }
  std::vector<std::vector<uint8_t>> seen_;
  std::set<std::thread::id> threads_;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool hold_ = false;
  int running_ = 0;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

TEST(MessageWindow, RequestsRunConcurrentlyEachOnItsOwnThreadNeverOnTheReceivingOne) {
  Runs runs;
  runs.Hold();
  QXUKeyMsgWnd wnd([&](const uint8_t* d, size_t n, const ClientId&) { runs.Handle(d, n); });
  wnd.StartWorker();
  auto a = Bytes(540, 1), b = Bytes(3000, 2);
  wnd.OnCopyData(a.data(), a.size());  // returns although the request blocks
  wnd.OnCopyData(b.data(), b.size());
  // Both run at the same time: neither waits for the other to finish.
  EXPECT_TRUE(runs.WaitFor([](Runs& r) { return r.running() == 2; }));
  EXPECT_EQ(runs.threads_.size(), 2u);
  EXPECT_EQ(runs.threads_.count(std::this_thread::get_id()), 0u);
  runs.Release();
  EXPECT_TRUE(runs.WaitFor([](Runs& r) { return r.running() == 0; }));
  std::set<std::vector<uint8_t>> got(runs.seen_.begin(), runs.seen_.end());
  EXPECT_EQ(got, (std::set<std::vector<uint8_t>>{a, b}));
}

TEST(MessageWindow, EmptyAndOversizedRequestsAreDropped) {
  QXUKeyMsgWnd wnd([](const uint8_t*, size_t, const ClientId&) {});
  auto big = Bytes(3001, 7), full = Bytes(3000, 7);
  wnd.OnCopyData(big.data(), 0);
  wnd.OnCopyData(nullptr, 10);
  wnd.OnCopyData(big.data(), big.size());
  EXPECT_EQ(wnd.QueuedCount(), 0u);
  wnd.OnCopyData(full.data(), full.size());
  EXPECT_EQ(wnd.QueuedCount(), 1u);
}

TEST(MessageWindow, RequestsQueuedBeforeTheWorkerStartsOrWhileItDrainsAreAllRun) {
  Runs runs;
  QXUKeyMsgWnd wnd([&](const uint8_t* d, size_t n, const ClientId&) { runs.Handle(d, n); });
  for (uint8_t i = 1; i <= 20; ++i) {
    auto r = Bytes(600, i);
    wnd.OnCopyData(r.data(), r.size());
  }
  EXPECT_EQ(wnd.QueuedCount(), 20u);
  wnd.StartWorker();
  EXPECT_TRUE(runs.WaitFor([](Runs& r) { return r.count() == 20; }));
  EXPECT_EQ(wnd.QueuedCount(), 0u);
  // Requests that arrive while the worker drains or waits are not lost either.
  for (uint8_t i = 21; i <= 60; ++i) {
    auto r = Bytes(541, i);
    wnd.OnCopyData(r.data(), r.size());
  }
  EXPECT_TRUE(runs.WaitFor([](Runs& r) { return r.count() == 60; }));
}

TEST(MessageWindow, AfterDestroyTheWorkerEndsAndQueuedRequestsNeverRun) {
  Runs runs;
  auto r = Bytes(600, 1);
  // Destroyed while the worker waits: the stop event ends it.
  QXUKeyMsgWnd waiting([&](const uint8_t* d, size_t n, const ClientId&) { runs.Handle(d, n); });
  waiting.StartWorker();
  waiting.DestroyWindow();
  waiting.OnCopyData(r.data(), r.size());
  waiting.JoinWorker();
  EXPECT_GE(waiting.WorkerExitCode(), 0);
  EXPECT_LE(waiting.WorkerExitCode(), 1);
  EXPECT_EQ(waiting.QueuedCount(), 1u);
  // Destroyed before the worker starts, with a request queued: the stop flag ends it at once.
  QXUKeyMsgWnd early([&](const uint8_t* d, size_t n, const ClientId&) { runs.Handle(d, n); });
  early.OnCopyData(r.data(), r.size());
  early.DestroyWindow();
  early.StartWorker();
  early.JoinWorker();
  EXPECT_EQ(early.WorkerExitCode(), 0);
  EXPECT_EQ(early.QueuedCount(), 1u);
  EXPECT_EQ(runs.count(), 0u);
}

}  // namespace
