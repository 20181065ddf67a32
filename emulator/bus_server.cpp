#include "emulator/bus_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "emulator/emu_crypto.h"
#include "platform/hid.h"

namespace qx::emu {
namespace {

constexpr size_t kMaxPacket = 4096;
constexpr uint16_t kVendor = qx::hid::kKeyVendor;
constexpr uint16_t kProduct = qx::hid::kKeyProduct;

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A listening SOCK_SEQPACKET socket at path; a stale socket of a dead server is replaced, a live
// one is refused. The socket is made under a staging name and renamed into place once it listens,
// so whoever sees it appear can connect at once.
int Listen(const std::string& path, std::string& error) {
  sockaddr_un addr;
  const std::string staging = path + ".plugging";
  if (!FillAddress(path, addr) || staging.size() >= sizeof addr.sun_path) {
    error = path + ": path too long";
    return -1;
  }
  int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) {
      error = path + ": already served by another emulator";
      return -1;
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_un stagingAddr;
  FillAddress(staging, stagingAddr);
  ::unlink(staging.c_str());
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&stagingAddr), sizeof stagingAddr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0 || ::rename(staging.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(errno);
    ::unlink(staging.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// Only processes of our own user are served.
bool SameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

int Accept(int listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0 && !SameUser(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, const ByteBuffer& packet) { ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

bool ParseButton(const std::string& s, Button& b) {
  if (s == "confirm") b = Button::kConfirm;
  else if (s == "cancel") b = Button::kCancel;
  else if (s == "up") b = Button::kUp;
  else if (s == "down") b = Button::kDown;
  else return false;
  return true;
}

}  // namespace

BusServer::BusServer(std::string stateDir, std::string runtimeDir, const KeySettings& settings)
    : stateDir_(std::move(stateDir)), runtimeDir_(std::move(runtimeDir)), settings_(settings) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

BusServer::~BusServer() {
  for (auto& [name, k] : keys_) {
    for (int c : k.connections) ::close(c);
    if (k.listener >= 0) ::close(k.listener);
    ::unlink(k.socketPath.c_str());
  }
  for (int c : controlConnections_) ::close(c);
  if (control_ >= 0) {
    ::close(control_);
    ::unlink((runtimeDir_ + "/" + kControlSocketName).c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

std::string BusServer::StatePath(const std::string& name) const { return stateDir_ + "/" + name + ".key"; }

bool BusServer::Start(std::string& error) {
  if (wake_[0] < 0) {
    error = "cannot make a pipe";
    return false;
  }
  std::string bus = runtimeDir_ + "/" + kBusFolderName;
  if (::mkdir(bus.c_str(), 0700) != 0 && errno != EEXIST) {
    error = bus + ": " + std::strerror(errno);
    return false;
  }
  control_ = Listen(runtimeDir_ + "/" + kControlSocketName, error);
  return control_ >= 0;
}

bool BusServer::Plug(const std::string& name, std::string& error) {
  if (!ValidKeyName(name)) {
    error = "key name \"" + name + "\": use 1 to 32 letters, digits, '_' or '-'";
    return false;
  }
  if (keys_.count(name)) {
    error = name + " is already plugged in";
    return false;
  }
  Key k;
  k.key = VirtualKey::Load(StatePath(name), settings_, error);
  if (!k.key) return false;
  k.socketPath = runtimeDir_ + "/" + kBusFolderName + "/" + name + ".key";
  k.listener = Listen(k.socketPath, error);
  if (k.listener < 0) return false;
  keys_.emplace(name, std::move(k));
  return true;
}

bool BusServer::Unplug(const std::string& name, std::string& error) {
  auto it = keys_.find(name);
  if (it == keys_.end()) {
    error = name + " is not plugged in";
    return false;
  }
  Key& k = it->second;
  // The socket goes first, then every open connection at once: the host's next report fails.
  ::unlink(k.socketPath.c_str());
  ::close(k.listener);
  for (int c : k.connections) ::close(c);
  k.key->Unplug();
  keys_.erase(it);
  return true;
}

std::vector<std::string> BusServer::Plugged() const {
  std::vector<std::string> names;
  for (const auto& [name, k] : keys_) names.push_back(name);
  return names;
}

void BusServer::Stop() {
  if (wake_[1] >= 0) {
    char c = 1;
    ssize_t ignored = ::write(wake_[1], &c, 1);
    (void)ignored;
  }
}

bool BusServer::HandleBus(Key& k, int fd) {
  uint8_t in[kMaxPacket];
  ssize_t n = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  const size_t r = k.key->ReportLength();
  ByteBuffer out;
  switch (in[0]) {
    case kBusInfo:
      out = {0, uint8_t(kVendor & 0xFF), uint8_t(kVendor >> 8), uint8_t(kProduct & 0xFF),
             uint8_t(kProduct >> 8), uint8_t(r & 0xFF), uint8_t(r >> 8)};
      break;
    case kBusSetFeature:
      out = {static_cast<uint8_t>(static_cast<size_t>(n) == 1 + r && k.key->SetFeature(in + 1, r) ? 0 : 1)};
      break;
    case kBusGetFeature: {
      out.assign(1 + r, 0);
      out[1] = n >= 2 ? in[1] : 0;
      out[0] = n == 2 && k.key->GetFeature(out.data() + 1, r) ? 0 : 1;
      if (out[0]) out.resize(1);
      break;
    }
    default: out = {1}; break;
  }
  Send(fd, out);
  Wipe(in, static_cast<size_t>(n));
  return true;
}

std::string BusServer::Control(const std::string& request, bool& ok) {
  ok = false;
  std::istringstream in(request);
  std::string verb, name, arg;
  in >> verb >> name;
  std::getline(in >> std::ws, arg);
  std::string error;
  if (verb == "list") {
    ok = true;
    std::string names;
    for (const auto& n : Plugged()) names += n + "\n";
    return names;
  }
  if (verb == "plug") {
    ok = Plug(name, error);
    return ok ? "plugged " + name : error;
  }
  if (verb == "unplug") {
    ok = Unplug(name, error);
    return ok ? "unplugged " + name : error;
  }
  if (verb == "status") {
    auto it = keys_.find(name);
    if (it != keys_.end()) {
      ok = true;
      return it->second.key->StatusJson(true);
    }
    if (!ValidKeyName(name)) return "bad key name";
    auto key = VirtualKey::Load(StatePath(name), settings_, error);
    if (!key) return error;
    ok = true;
    return key->StatusJson(false);
  }
  auto it = keys_.find(name);
  if (it == keys_.end()) return name + " is not plugged in";
  VirtualKey& key = *it->second.key;
  if (verb == "keypad") {
    ok = key.KeypadDigits(arg, error);
    Wipe(arg.data(), arg.size());
    return ok ? "typed" : error;
  }
  if (verb == "keypad-cancel") {
    ok = key.KeypadCancel(error);
    return ok ? "cancelled" : error;
  }
  if (verb == "press") {
    Button b;
    if (!ParseButton(arg, b)) return "button must be confirm, cancel, up or down";
    ok = key.Press(b, error);
    return ok ? "pressed " + arg : error;
  }
  if (verb == "screen") {
    std::vector<uint8_t> px = key.ScreenPixels();
    ok = true;
    return std::string(px.begin(), px.end());
  }
  return "unknown request";
}

bool BusServer::HandleControl(int fd) {
  char in[kMaxPacket];
  ssize_t n = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  std::string request(in, static_cast<size_t>(n));
  Wipe(in, static_cast<size_t>(n));
  bool ok = false;
  std::string reply = Control(request, ok);
  Wipe(request.data(), request.size());
  ByteBuffer out{static_cast<uint8_t>(ok ? 0 : 1)};
  out.insert(out.end(), reply.begin(), reply.end());
  Send(fd, out);
  return true;
}

void BusServer::Run() {
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({control_, POLLIN, 0});
    for (int c : controlConnections_) fds.push_back({c, POLLIN, 0});
    for (auto& [name, k] : keys_) {
      fds.push_back({k.listener, POLLIN, 0});
      for (int c : k.connections) fds.push_back({c, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    auto ready = [&](int fd) {
      for (const auto& p : fds)
        if (p.fd == fd) return p.revents != 0;
      return false;
    };
    if (ready(control_)) {
      int c = Accept(control_);
      if (c >= 0) controlConnections_.push_back(c);
    }
    for (size_t i = 0; i < controlConnections_.size();) {
      int c = controlConnections_[i];
      if (ready(c) && !HandleControl(c)) {
        ::close(c);
        controlConnections_.erase(controlConnections_.begin() + long(i));
      } else {
        ++i;
      }
    }
    // A control request may have pulled a key: walk the keys by name afresh.
    for (const std::string& name : Plugged()) {
      auto it = keys_.find(name);
      if (it == keys_.end()) continue;
      Key& k = it->second;
      if (ready(k.listener)) {
        int c = Accept(k.listener);
        if (c >= 0) k.connections.push_back(c);
      }
      for (size_t i = 0; i < k.connections.size();) {
        int c = k.connections[i];
        if (ready(c) && !HandleBus(k, c)) {
          ::close(c);
          k.connections.erase(k.connections.begin() + long(i));
        } else {
          ++i;
        }
      }
    }
  }
  for (const std::string& name : Plugged()) {
    std::string ignored;
    Unplug(name, ignored);
  }
}

bool ControlRequest(const std::string& runtimeDir, const std::string& request, std::string& reply, bool& reached) {
  reached = false;
  sockaddr_un addr;
  if (!FillAddress(runtimeDir + "/" + kControlSocketName, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  reached = true;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::vector<char> buf(16384);
  ssize_t n = ok ? ::recv(fd, buf.data(), buf.size(), 0) : -1;
  ::close(fd);
  if (n < 1) {
    reply = "no answer from the emulator";
    return false;
  }
  reply.assign(buf.data() + 1, static_cast<size_t>(n - 1));
  return buf[0] == 0;
}

}  // namespace qx::emu
