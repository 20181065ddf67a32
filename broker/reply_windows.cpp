#include "broker/reply_windows.h"

namespace qx {

void CReplyWindows::Send(const std::string& replyClass, uint32_t dispatchResult, uint32_t tag, const uint8_t* data,
                         uint32_t length) {
  msgbus::WindowRef to;
  {
    std::lock_guard<std::mutex> l(lock_);
    auto it = known_.find(replyClass);
    if (it != known_.end()) to = it->second;
  }
  if (!to.empty() && msgbus::SendCopyData(to, dispatchResult, tag, data, length) != msgbus::SendResult::kNoWindow) return;
  to = msgbus::FindWindow(replyClass, "");
  {
    std::lock_guard<std::mutex> l(lock_);
    if (to.empty()) {
      known_.erase(replyClass);
    } else {
      if (known_.size() >= kCapacity) known_.clear();
      known_[replyClass] = to;
    }
  }
  if (!to.empty()) msgbus::SendCopyData(to, dispatchResult, tag, data, length);
}

size_t CReplyWindows::Remembered() {
  std::lock_guard<std::mutex> l(lock_);
  return known_.size();
}

}  // namespace qx
