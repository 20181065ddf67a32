#pragma once
// Lets clients present a key's PIN only while the test may: a reset puts the factory PIN back, and a
// client's PIN sent meanwhile would count as a wrong try and in the end block the key; a keypad
// verification needs the key unverified, and a client's verification would spare it the keypad.
#include <condition_variable>
#include <mutex>

namespace qxchurn {

class PinGate {
 public:
  // true: the PIN may be sent until Leave.
  bool Enter() {
    std::lock_guard g(lock_);
    if (!open_) return false;
    ++users_;
    return true;
  }
  void Leave() {
    std::lock_guard g(lock_);
    if (--users_ == 0) idle_.notify_all();
  }
  // No new user; returns once the last one has left.
  void Close() {
    std::unique_lock g(lock_);
    open_ = false;
    idle_.wait(g, [&] { return users_ == 0; });
  }
  void Open() {
    std::lock_guard g(lock_);
    open_ = true;
  }

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  bool open_ = true;
  int users_ = 0;
};

}  // namespace qxchurn
