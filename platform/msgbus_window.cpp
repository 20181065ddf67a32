#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/msgbus.h"
#include "platform/msgbus_registry.h"
#include "platform/msgbus_wire.h"

namespace qx::msgbus {
namespace {

// Room for a burst of the largest records before senders have to wait for the receiver.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

// What the receiving thread shares with the window: it may outlive the window when the window is
// destroyed from inside its own handler.
struct WindowCore {
  int fd = -1;
  int stopFd = -1;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kWireHeaderSize + kMaxCopyData + 1);
  ~WindowCore() {
    if (fd >= 0) ::close(fd);
    if (stopFd >= 0) ::close(stopFd);
  }
  // 1: a message of our own user taken; 0: nothing waiting or a datagram dropped; -1: socket failed.
  int TakeOne(Message& out);
};

struct Window::Impl {
  std::shared_ptr<WindowCore> core = std::make_shared<WindowCore>();
  std::thread thread;
  std::string address;
  std::string recordPath;
  std::string title;
  std::string className;
};

int WindowCore::TakeOne(Message& out) {
  struct iovec iov {buffer.data(), buffer.size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return 0;
  const struct ucred* cred = nullptr;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(struct ucred)))
      cred = reinterpret_cast<const struct ucred*>(CMSG_DATA(c));
  }
  // Only the user's own processes may talk to a window; without credentials we cannot tell.
  if (cred == nullptr || cred->uid != ::geteuid()) return 0;
  Message m;
  if (ParseDatagram(buffer.data(), static_cast<size_t>(n), m) != WireError::kOk) return 0;
  m.senderPid = cred->pid;
  m.senderUid = cred->uid;
  out = std::move(m);
  return 1;
}

std::unique_ptr<Window> Window::Register(const std::string& title, const std::string& className, std::string* error) {
  if (title.empty() && className.empty()) {
    SetError(error, "a window needs a title or a class");
    return nullptr;
  }
  if (title.size() > registry::kMaxNameBytes || className.size() > registry::kMaxNameBytes) {
    SetError(error, "window name too long");
    return nullptr;
  }
  std::string dir, err;
  if (!registry::Folder(dir, err)) {
    SetError(error, err);
    return nullptr;
  }
  registry::RemoveStale(dir);

  auto impl = std::make_unique<Impl>();
  impl->title = title;
  impl->className = className;
  std::string id = registry::NewId();
  std::string path = registry::SocketPath(dir, id);
  struct sockaddr_un addr {};
  if (path.size() >= sizeof addr.sun_path) {
    SetError(error, path + ": path too long for a socket");
    return nullptr;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  WindowCore& core = *impl->core;
  core.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  core.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core.fd < 0 || core.stopFd < 0) {
    SetError(error, std::string("socket: ") + std::strerror(errno));
    return nullptr;
  }
  int one = 1, size = kReceiveBuffer;
  ::setsockopt(core.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(core.fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
      ::bind(core.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    SetError(error, path + ": " + std::strerror(errno));
    return nullptr;
  }
  impl->address = path;
  if (!registry::WriteRecord(dir, id, title, className, impl->recordPath, err)) {
    ::unlink(path.c_str());
    SetError(error, err);
    return nullptr;
  }
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
  ::unlink(impl_->recordPath.c_str());
  ::unlink(impl_->address.c_str());
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    (void)!::write(impl_->core->stopFd, &one, sizeof one);
    if (impl_->thread.get_id() == std::this_thread::get_id())
      impl_->thread.detach();
    else
      impl_->thread.join();
  }
}

int Window::fd() const { return impl_->core->fd; }

bool Window::Receive(Message& out, int timeoutMs) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  WindowCore& core = *impl_->core;
  for (;;) {
    int got = core.TakeOne(out);
    if (got != 0) return got > 0;
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left < 0) return false;
      wait = static_cast<int>(left);
    }
    struct pollfd p {core.fd, POLLIN, 0};
    int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && timeoutMs >= 0) {
      // One last look, then the time is up.
      got = core.TakeOne(out);
      return got > 0;
    }
  }
}

void Window::StartThread(std::function<void(const Message&)> handler) {
  if (impl_->thread.joinable()) return;
  std::shared_ptr<WindowCore> core = impl_->core;
  impl_->thread = std::thread([core, handler = std::move(handler)] {
    for (;;) {
      struct pollfd p[2] = {{core->stopFd, POLLIN, 0}, {core->fd, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno != EINTR) return;
      if (p[0].revents) return;
      Message m;
      while (true) {
        int got = core->TakeOne(m);
        if (got < 0) return;
        if (got == 0) break;
        handler(m);
        struct pollfd s {core->stopFd, POLLIN, 0};
        if (::poll(&s, 1, 0) > 0) return;
      }
    }
  });
}

const WindowRef& Window::address() const { return impl_->address; }
const std::string& Window::title() const { return impl_->title; }
const std::string& Window::className() const { return impl_->className; }

WindowRef FindWindow(const std::string& className, const std::string& title) {
  return registry::Find(className, title);
}

}  // namespace qx::msgbus
