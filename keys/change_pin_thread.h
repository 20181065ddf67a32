#pragma once
// The PIN change on the key's keypad, on a thread of its own: the customer's change from the main
// window and the forced change of a key that still has its factory PIN. The customer is reached
// through the key context's user interface: the five buttons are off while the thread runs, the keypad prompt shows, and the
// result is told in a message with one OK button.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "keys/key_context.h"
#include "base/status.h"

namespace qx {

// The message for the outcome of a keypad PIN change (UTF-8); triesLeft counts only with a wrong
// old PIN.
std::string ChangePinMessage(Status status, uint32_t triesLeft);

// One change on the calling thread; defaultPin picks the factory-PIN prompt. Returns the key's status.
Status RunChangePin(CKeyContext& ctx, bool defaultPin);

// The change threads of one window. Each holds its key's context, so a key pulled meanwhile is torn
// down only once its thread has ended.
class CChangePinThreads {
 public:
  // onEnded runs on each thread as it ends (a window's main thread that waits for it is woken so).
  explicit CChangePinThreads(std::function<void()> onEnded = nullptr) : onEnded_(std::move(onEnded)) {}
  // Waits for every thread (see Join).
  ~CChangePinThreads();
  CChangePinThreads(const CChangePinThreads&) = delete;
  CChangePinThreads& operator=(const CChangePinThreads&) = delete;

  // Starts a change on ctx; nothing without a context, or when no thread can be started.
  void Start(std::shared_ptr<CKeyContext> ctx, bool defaultPin);
  // Threads still at work (waiting at the keypad or for the message's OK).
  int Running() const { return running_.load(); }
  // Waits until every started thread has ended.
  void Join();

 private:
  std::mutex lock_;
  std::list<std::thread> threads_;
  std::atomic<int> running_{0};
  std::function<void()> onEnded_;
};

}  // namespace qx
