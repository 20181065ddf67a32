#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/msgbus.h"
#include "platform/msgbus_registry.h"
#include "platform/msgbus_wire.h"

namespace qx::msgbus {
namespace {

constexpr int kSendBuffer = 1024 * 1024;

std::atomic<int>& SendTimeout() {
  static std::atomic<int> ms{kDefaultSendTimeoutMs};
  return ms;
}

struct Peer {
  int fd = -1;
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Connect { kOk, kNoWindow, kFailed };

Connect ConnectPeer(const std::string& path, std::shared_ptr<Peer>& out) {
  struct sockaddr_un addr {};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Connect::kNoWindow;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto peer = std::make_shared<Peer>();
  peer->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (peer->fd < 0) return Connect::kFailed;
  int size = kSendBuffer;
  ::setsockopt(peer->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::connect(peer->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return (errno == ECONNREFUSED || errno == ENOENT || errno == ENOTDIR) ? Connect::kNoWindow : Connect::kFailed;
  out = std::move(peer);
  return Connect::kOk;
}

// Connected sockets to recent receivers, so that a conversation does not pay for a socket per message.
class PeerCache {
 public:
  std::shared_ptr<Peer> Get(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(path);
    return it == peers_.end() ? nullptr : it->second;
  }
  void Put(const std::string& path, std::shared_ptr<Peer> peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peers_.size() >= kRememberedReceivers && peers_.find(path) == peers_.end()) peers_.erase(peers_.begin());
    peers_[path] = std::move(peer);
  }
  void Drop(const std::string& path, const std::shared_ptr<Peer>& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(path);
    if (it != peers_.end() && it->second == peer) peers_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;
};

PeerCache& Cache() {
  static PeerCache* cache = new PeerCache;  // never destroyed: senders may run during exit
  return *cache;
}

enum class Sent { kOk, kGone, kFailed };

// Waits for room in the receiver's queue at most until deadline; never blocks on a stuck receiver.
Sent SendOn(int fd, const std::vector<uint8_t>& dgram, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::send(fd, dgram.data(), dgram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(dgram.size())) return Sent::kOk;
    if (n >= 0) return Sent::kFailed;
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED || errno == ENOTCONN || errno == EPIPE || errno == ECONNRESET) return Sent::kGone;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Sent::kFailed;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Sent::kFailed;
    struct pollfd p {fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return Sent::kFailed;
    if (p.revents & (POLLERR | POLLHUP)) return Sent::kGone;
  }
}

SendResult SendDatagram(const WindowRef& to, const std::vector<uint8_t>& dgram) {
  if (to.empty()) return SendResult::kNoWindow;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SendTimeout().load());
  PeerCache& cache = Cache();
  std::shared_ptr<Peer> peer = cache.Get(to);
  if (peer) {
    Sent s = SendOn(peer->fd, dgram, deadline);
    if (s == Sent::kOk) return SendResult::kSent;
    cache.Drop(to, peer);
    if (s == Sent::kFailed) return SendResult::kFailed;
  }
  // The receiver may have gone and another window taken its place under the same path: connect anew.
  switch (ConnectPeer(to, peer)) {
    case Connect::kNoWindow:
      registry::RemoveEndpoint(to);
      return SendResult::kNoWindow;
    case Connect::kFailed:
      return SendResult::kFailed;
    case Connect::kOk:
      break;
  }
  Sent s = SendOn(peer->fd, dgram, deadline);
  if (s == Sent::kOk) {
    cache.Put(to, peer);
    return SendResult::kSent;
  }
  if (s == Sent::kGone) {
    registry::RemoveEndpoint(to);
    return SendResult::kNoWindow;
  }
  return SendResult::kFailed;
}

}  // namespace

int SetSendTimeoutMs(int ms) { return SendTimeout().exchange(ms < 0 ? 0 : ms); }

SendResult PostMessage(const WindowRef& to, uint32_t id, uint64_t wParam, uint64_t lParam) {
  std::vector<uint8_t> dgram;
  if (!EncodeDatagram(id, wParam, lParam, nullptr, 0, dgram)) return SendResult::kFailed;
  return SendDatagram(to, dgram);
}

SendResult SendCopyData(const WindowRef& to, uint64_t wParam, uint64_t dwData, const void* data, size_t len) {
  if (len > kMaxCopyData) return SendResult::kTooLarge;
  if (len > 0 && data == nullptr) return SendResult::kFailed;
  std::vector<uint8_t> dgram;
  if (!EncodeDatagram(kWmCopyData, wParam, dwData, data, len, dgram)) return SendResult::kFailed;
  return SendDatagram(to, dgram);
}

}  // namespace qx::msgbus
