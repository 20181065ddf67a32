#pragma once
// One browser port's host: the page's requests read in order and each answered with its id. A
// signature runs on a thread of its own, so that the page's next requests (a cancel above all) are
// read and answered while the customer is at the key; hello and list run in order on another.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "web/key_line.h"
#include "web/origin.h"
#include "web/request.h"
#include "web/signer.h"

namespace qx::web {

// Writes one frame to the browser; false when the port is gone.
using WriteFn = std::function<bool(const std::string& frame)>;

// hello and list requests waiting beyond this many are refused as busy.
inline constexpr size_t kMaxQueuedQueries = 16;

class Host {
 public:
  // browser: the browser that started the host, for the manager's prompts (may be empty).
  Host(OriginRules origins, LineFactory lines, WriteFn write, std::string browser = "");
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // One message from the browser.
  void OnMessage(std::string_view body);
  // A message over the size limit, passed over unread.
  void OnTooLarge(uint32_t declared);
  // The port is closed (or the host told to end): the signature running is cancelled and the key it
  // holds given back now; nothing more is sent. The threads end once their requests return.
  void Close();
  // Waits for the threads (after Close, or when nothing more comes).
  void Join();

 private:
  void Send(const std::string& json);
  void RunQueries();
  void Query(const WebRequest& r, KeyLine& line);
  void StartSign(WebRequest r);
  void Cancel(const WebRequest& r);

  OriginRules origins_;
  LineFactory lines_;
  WriteFn write_;
  std::string browser_;

  std::mutex writeMutex_;
  bool closed_ = false;  // under writeMutex_

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<WebRequest> queries_;
  bool stopping_ = false;
  std::thread queryThread_;

  // The signature: at most one at a time.
  std::mutex signMutex_;
  std::thread signThread_;
  bool signRunning_ = false;
  bool signAnswered_ = false;
  nlohmann::ordered_json signId_;
  std::atomic<bool> signCancelled_{false};
  KeyHold hold_;
};

}  // namespace qx::web
