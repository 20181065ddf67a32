#pragma once
// Named mutexes shared by the user's processes (the card mutex of each key, the single-instance
// markers). Owned by one thread and re-entrant for it; every acquisition is released exactly once.
// When the owning process dies the mutex is abandoned and the next waiter acquires it.
#include <cstdint>
#include <memory>
#include <string>

namespace qx {

class NamedMutex {
 public:
  enum class WaitResult { kAcquired, kAbandoned, kTimeout, kFailed };

  // Opens the mutex name, creating it when no handle to it is open anywhere. alreadyExisted (may be
  // null) tells whether another handle was open, in this or another process of the user; creation and
  // that test are one atomic step. nullptr (error set) on failure. Names are UTF-8, up to 260 bytes,
  // and may hold any character but NUL.
  static std::unique_ptr<NamedMutex> Create(const std::string& name, bool* alreadyExisted, std::string* error = nullptr);
  // Opens an existing mutex; nullptr when no handle to name is open in any process.
  static std::unique_ptr<NamedMutex> Open(const std::string& name, std::string* error = nullptr);

  // Closing the process's last handle to a name that is still owned abandons the ownership; so does
  // the end of the owning thread. A child made by fork owns nothing and opens its own handles; the
  // handles it inherits are not to be used.
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits without time-out. kAbandoned counts as acquired.
  WaitResult Lock();
  // Waits at most ms milliseconds.
  WaitResult LockFor(uint32_t ms);
  // Never waits: kTimeout while another thread or process owns the mutex (or is taking it);
  // otherwise as Lock, kAbandoned included.
  WaitResult TryLock();
  // Releases one acquisition; false when the calling thread does not own the mutex.
  bool Unlock();

  const std::string& name() const;

  struct Impl;

 private:
  explicit NamedMutex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx
