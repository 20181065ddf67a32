#pragma once
// The clients' reply windows, by class. A client sends many requests from one window; looking it up
// once per window instead of once per answer keeps the lookup off the round trip. A window that has
// gone is looked up again. Safe to use from every request thread at once.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/msgbus.h"

namespace qx {

class CReplyWindows {
 public:
  // Sends the answer (WM_COPYDATA) to the window of class replyClass; nothing when there is none.
  void Send(const std::string& replyClass, uint32_t dispatchResult, uint32_t tag, const uint8_t* data,
            uint32_t length);

  // How many classes are remembered; the memory is dropped whole when it is full.
  static constexpr size_t kCapacity = 256;
  size_t Remembered();

 private:
  std::mutex lock_;
  std::unordered_map<std::string, msgbus::WindowRef> known_;
};

}  // namespace qx
