#pragma once
// Runs one client request to the end: picks the key, enforces its reservation, unpacks the body,
// runs the key operation of the request code, packs the answer and sends it to the client's reply
// window with the dispatch result and the request's tag.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "keys/key_list.h"
#include "keys/requester.h"
#include "broker/reply_windows.h"
#include "broker/request_header.h"

namespace qx {

class CDispatcher {
 public:
  // Delivers an answer to the window of class replyClass; the data lives only for the call.
  using ReplySender = std::function<void(const std::string& replyClass, uint32_t dispatchResult, uint32_t tag,
                                         const uint8_t* data, uint32_t length)>;

  // keys must outlive the dispatcher. token (non-zero) is the Hello answer. Without a sender the
  // answers go out as window messages to the clients' reply windows.
  CDispatcher(CKeyList& keys, uint32_t token, ReplySender sender = nullptr);
  // The default sender reaches this dispatcher's own reply windows.
  CDispatcher(const CDispatcher&) = delete;
  CDispatcher& operator=(const CDispatcher&) = delete;

  // Runs one request of count bytes, which the client sender sent, on the calling thread.
  void Dispatch(const uint8_t* request, size_t count, const ClientId& sender = ClientId{});

 private:
  CKeyList& keys_;
  uint32_t token_;
  CReplyWindows replyWindows_;
  ReplySender sender_;
};

}  // namespace qx
