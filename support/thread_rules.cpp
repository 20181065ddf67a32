#include "support/thread_rules.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/trace.h"

namespace qx::threads {
namespace {

struct Holder {
  const void* mutex;
  std::thread::id thread;
  qx::SourcePlace where;
  int depth;
};

struct State {
  std::mutex lock;
  bool windowMarked = false;
  std::thread::id window;
  qx::SourcePlace windowMarkedAt;
  std::vector<Holder> holders;
};

// Never destroyed: request threads run on their own and may still let go of a key, taking its card
// mutex, while the process exits and its statics go.
State& Rules() {
  static State* s = new State;
  return *s;
}

thread_local int t_keypadDepth = 0;

std::string Place(const qx::SourcePlace& w) {
  return std::string(w.file_name()) + ":" + std::to_string(w.line()) + " (" + w.function_name() + ")";
}

[[noreturn]] void Abort(const std::string& text) {
  std::fprintf(stderr, "QXUKey thread rule broken: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

void Broken(const std::string& text) {
#ifdef QXUKEY_TEST_BUILD
  Abort(text);
#else
  TraceLine(kTraceError, "thread rule broken: %s", text.c_str());
#endif
}

}  // namespace

void MarkWindowThread(qx::SourcePlace where) {
  State& s = Rules();
  std::lock_guard g(s.lock);
  s.windowMarked = true;
  s.window = std::this_thread::get_id();
  s.windowMarkedAt = where;
}

void ClearWindowThread() {
  State& s = Rules();
  std::lock_guard g(s.lock);
  s.windowMarked = false;
  s.window = std::thread::id();
}

bool OnWindowThread() {
  State& s = Rules();
  std::lock_guard g(s.lock);
  return s.windowMarked && s.window == std::this_thread::get_id();
}

void BeforeCardMutexWait(const void* mutex, qx::SourcePlace where) {
  State& s = Rules();
  std::string text;
  {
    std::lock_guard g(s.lock);
    if (!s.windowMarked || s.window != std::this_thread::get_id()) return;
    text = "the window thread waits for a card mutex at " + Place(where);
    const Holder* holder = nullptr;
    for (const Holder& h : s.holders)
      if (h.mutex == mutex) holder = &h;
    if (holder != nullptr)
      text += "; the card mutex was taken at " + Place(holder->where);
    else
      text += "; the window thread was marked at " + Place(s.windowMarkedAt);
  }
  Broken(text);
}

void CardMutexTaken(const void* mutex, qx::SourcePlace where) {
  State& s = Rules();
  std::lock_guard g(s.lock);
  const std::thread::id self = std::this_thread::get_id();
  for (Holder& h : s.holders) {
    if (h.mutex == mutex && h.thread == self) {
      ++h.depth;
      return;
    }
  }
  s.holders.push_back({mutex, self, where, 1});
}

void CardMutexReleased(const void* mutex) {
  State& s = Rules();
  std::lock_guard g(s.lock);
  const std::thread::id self = std::this_thread::get_id();
  for (auto it = s.holders.begin(); it != s.holders.end(); ++it) {
    if (it->mutex == mutex && it->thread == self) {
      if (--it->depth == 0) s.holders.erase(it);
      return;
    }
  }
}

bool HoldsCardMutex() {
  State& s = Rules();
  std::lock_guard g(s.lock);
  for (const Holder& h : s.holders)
    if (h.thread == std::this_thread::get_id()) return true;
  return false;
}

void BeforeWindowHandOff(qx::SourcePlace where) {
  if (t_keypadDepth > 0) return;
  State& s = Rules();
  std::string text;
  {
    std::lock_guard g(s.lock);
    const std::thread::id self = std::this_thread::get_id();
    if (s.windowMarked && s.window == self) return;  // runs at once, nothing waits
    const Holder* held = nullptr;
    for (const Holder& h : s.holders)
      if (h.thread == self) held = &h;
    if (held == nullptr) return;
    text = "a thread that holds a card mutex waits for the window thread at " + Place(where) +
           "; the card mutex was taken at " + Place(held->where);
  }
  Broken(text);
}

KeypadWait::KeypadWait() { ++t_keypadDepth; }
KeypadWait::~KeypadWait() { --t_keypadDepth; }

}  // namespace qx::threads
