#include "client/connection.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/bytes.h"

namespace qx::client {
namespace {

// Unique in the process even when it holds two copies of this library (a program built on it that
// also loads the PKCS#11 module): the counter is each copy's own, the random part is not.
std::string UniqueSuffix() {
  static std::atomic<uint32_t> counter{0};
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = static_cast<uint32_t>(::time(nullptr));
  char random[9];
  std::snprintf(random, sizeof random, "%08x", r);
  return std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1) + 1) + "_" + random;
}

uint32_t RandomTag() {
  uint32_t t = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&t), sizeof t) != 1) t = static_cast<uint32_t>(::getpid()) << 16;
  return t == 0 ? 1 : t;
}

}  // namespace

const char* CallResultText(CallResult r) {
  switch (r) {
    case CallResult::kAnswered: return "answered";
    case CallResult::kNoManager: return "no manager is running";
    case CallResult::kTimeout: return "no answer in time";
    case CallResult::kFailed: return "the request could not be sent";
  }
  return "?";
}

int32_t Connection::DefaultSession() {
  pid_t sid = ::getsid(0);
  return sid > 0 ? static_cast<int32_t>(sid) : static_cast<int32_t>(::getpid());
}

std::unique_ptr<Connection> Connection::Open(int32_t session, std::string* error) {
  std::string cls = ReplyClassName(session, UniqueSuffix());
  auto window = msgbus::Window::Register("", cls, error);
  if (!window) return nullptr;
  return std::unique_ptr<Connection>(new Connection(std::move(window), session, cls, RandomTag()));
}

Connection::Connection(std::unique_ptr<msgbus::Window> window, int32_t session, std::string replyClass,
                       uint32_t firstTag)
    : window_(std::move(window)), session_(session), replyClass_(std::move(replyClass)), nextTag_(firstTag) {}

Connection::~Connection() = default;

CallResult Connection::Call(Request& request, Answer& answer, int timeoutMs, int hostCheckMs) {
  std::vector<uint8_t>& bytes = request.bytes();
  uint32_t tag = nextTag_++;
  if (nextTag_ == 0) nextTag_ = 1;
  if (bytes.size() >= offsetof(rec::RequestHeader, keyId)) {
    std::memcpy(bytes.data() + offsetof(rec::RequestHeader, tag), &tag, sizeof tag);
    CopyToField(reinterpret_cast<char*>(bytes.data()) + offsetof(rec::RequestHeader, replyClass), rec::kNameField,
                replyClass_);
  }
  // The manager's window is looked up once and again only when it has gone (a restarted manager).
  msgbus::SendResult sent = msgbus::SendResult::kNoWindow;
  if (!host_.empty()) sent = msgbus::SendCopyData(host_, 0, 0, bytes.data(), bytes.size());
  if (sent == msgbus::SendResult::kNoWindow) {
    host_ = msgbus::FindWindow("", kHostWindowTitle);
    if (host_.empty()) return CallResult::kNoManager;
    sent = msgbus::SendCopyData(host_, 0, 0, bytes.data(), bytes.size());
  }
  switch (sent) {
    case msgbus::SendResult::kSent: break;
    case msgbus::SendResult::kNoWindow: return CallResult::kNoManager;
    default: return CallResult::kFailed;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return CallResult::kTimeout;
    int slice = static_cast<int>(left.count());
    if (hostCheckMs > 0 && slice > hostCheckMs) slice = hostCheckMs;
    msgbus::Message m;
    if (!window_->Receive(m, slice)) {
      if (hostCheckMs > 0 && msgbus::FindWindow("", kHostWindowTitle) != host_) return CallResult::kNoManager;
      continue;
    }
    if (m.id != msgbus::kWmCopyData || static_cast<uint32_t>(m.lParam) != tag) continue;
    answer.dispatchResult = static_cast<uint32_t>(m.wParam);
    answer.tag = tag;
    answer.senderPid = m.senderPid;
    answer.raw = std::move(m.data);
    return CallResult::kAnswered;
  }
}

}  // namespace qx::client
