// The device-change source: both channels behind one set of descriptors.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "platform/devnotify.h"
#include "platform/devnotify_udev.h"
#include "platform/paths.h"

namespace qx::devnotify {

// Channel helpers of the virtual bus.
int OpenBusWatch(std::string& folder, std::string& error);
int AddBusWatch(int fd, const std::string& folder);
void ReadBusEvents(int fd, std::vector<BusEvent>& out, bool& watchLost);
std::vector<std::string> ListKeySockets(const std::string& folder);
int Tether(const std::string& folder, const std::string& fileName);
bool TetherHungUp(int fd);

Source::Source() = default;

// Each channel is tried regardless of the other; their failure messages are joined with "; " and
// handed back even when the source starts, and null comes only when neither udev nor a bus watch
// is up.
std::unique_ptr<Source> Source::Start(const Options& options, std::string* error) {
  std::unique_ptr<Source> s(new Source());
  std::string problems;
  if (options.kernel) s->udev_ = UdevChannel::Open(problems);
  if (options.virtualBus) {
    std::string e;
    s->inotifyFd_ = OpenBusWatch(s->busFolder_, e);
    if (s->inotifyFd_ >= 0) {
      s->watch_ = AddBusWatch(s->inotifyFd_, s->busFolder_);
      if (s->watch_ < 0) e = s->busFolder_ + ": cannot watch";
    }
    if (s->watch_ >= 0) {
      // One epoll set holds the inotify queue and, later, every tether, so fds() yields at most
      // two descriptors, which the two-slot array of Wait depends on.
      s->busPollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = s->inotifyFd_;
      if (s->busPollFd_ < 0 || ::epoll_ctl(s->busPollFd_, EPOLL_CTL_ADD, s->inotifyFd_, &ev) != 0) {
        // The whole bus channel is taken down, leaving inotifyFd_ at -1 so ReadPending never
        // touches it and watch_ at -1 so the failure is reported.
        e = "epoll: cannot watch the virtual bus";
        if (s->busPollFd_ >= 0) ::close(s->busPollFd_);
        s->busPollFd_ = -1;
        ::close(s->inotifyFd_);
        s->inotifyFd_ = -1;
        s->watch_ = -1;
      } else {
        // Keys already plugged at start get tethers now; otherwise a server that dies before any
        // file event would never be reported.
        s->TetherPresentKeys();
      }
    }
    if (s->watch_ < 0) {
      if (!problems.empty()) problems += "; ";
      problems += e;
    }
  }
  if (error) *error = problems;
  if (!s->udev_ && s->watch_ < 0) return nullptr;
  return s;
}

Source::~Source() {
  for (auto& [name, fd] : tethers_) ::close(fd);
  if (busPollFd_ >= 0) ::close(busPollFd_);
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

std::vector<int> Source::fds() const {
  std::vector<int> v;
  if (udev_) v.push_back(udev_->fd());
  if (busPollFd_ >= 0) v.push_back(busPollFd_);
  return v;
}

// Order within one call: udev's records first, then bus file events as inotify gave them, then
// removals of tethers whose server hung up.
void Source::ReadPending(std::vector<Broadcast>& out) {
  if (udev_) udev_->Read(out);
  if (inotifyFd_ < 0) return;
  auto removal = [&out](const std::string& fileName) {
    Broadcast b;
    if (VirtualKeyBroadcast(fileName, false, b)) out.push_back(std::move(b));
  };
  std::vector<BusEvent> events;
  bool lost = false;
  ReadBusEvents(inotifyFd_, events, lost);
  for (const BusEvent& e : events) {
    auto t = tethers_.find(e.fileName);
    if (e.created) {
      // Plugged again over the socket of a server that died unseen: that key left first.
      if (t != tethers_.end()) {
        if (TetherHungUp(t->second)) removal(e.fileName);
        // Dropped even when it still looks alive, so AddTether connects to whichever server now
        // owns the socket.
        DropTether(t);
      }
      AddTether(e.fileName);
    } else if (t != tethers_.end()) {
      // Dropping the tether here keeps the hang-up scan below from reporting this removal a second
      // time.
      DropTether(t);
    }
    Broadcast b;
    if (VirtualKeyBroadcast(e.fileName, e.created, b)) out.push_back(std::move(b));
  }
  // The bus folder was removed with the runtime folder: watch the new one once it is made again.
  if (lost || watch_ < 0) WatchBus();
  // Servers gone without removing their sockets.
  for (auto it = tethers_.begin(); it != tethers_.end();) {
    // Taken before DropTether, which erases the entry and would invalidate it.
    auto next = std::next(it);
    if (TetherHungUp(it->second)) {
      removal(it->first);
      DropTether(it);
    }
    it = next;
  }
}

void Source::TetherPresentKeys() {
  for (const std::string& name : ListKeySockets(busFolder_)) {
    // An existing tether is kept; AddTether would otherwise overwrite its map slot and leave the
    // old descriptor open.
    if (tethers_.count(name) == 0) AddTether(name);
  }
}

// A socket that nobody serves (yet) gets no tether; its file events still tell its comings and goings.
void Source::AddTether(const std::string& fileName) {
  int fd = Tether(busFolder_, fileName);
  if (fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(busPollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return;
  }
  tethers_[fileName] = fd;
}

void Source::DropTether(std::map<std::string, int>::iterator it) {
  ::epoll_ctl(busPollFd_, EPOLL_CTL_DEL, it->second, nullptr);
  ::close(it->second);
  tethers_.erase(it);
}

// inotifyFd_ stays open throughout; on failure watch_ is set to -1 so the next ReadPending tries
// again.
void Source::WatchBus() {
  std::string folder, error;
  if (!RuntimeSubdir("hidbus", folder, error)) {
    watch_ = -1;
    return;
  }
  busFolder_ = folder;
  watch_ = AddBusWatch(inotifyFd_, busFolder_);
  if (watch_ >= 0) TetherPresentKeys();
}

bool Source::Wait(int timeoutMs) const {
  pollfd p[2];
  nfds_t n = 0;
  for (int fd : fds()) p[n++] = pollfd{fd, POLLIN, 0};
  if (n == 0) return false;
  for (;;) {
    int r = ::poll(p, n, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

Listener::Listener() = default;
Listener::~Listener() = default;

std::unique_ptr<Source> Listener::OpenSource() { return Source::Start(Source::Options{}); }

// A failed OpenSource leaves m_bCreated at 0, so a later Create tries again; once created, the
// source is kept and never reopened.
int Listener::Create() {
  if (m_bCreated) return 1;
  m_source = OpenSource();
  if (!m_source) return 0;
  m_bCreated = 1;
  return 1;
}

std::vector<int> Listener::Fds() const { return m_source ? m_source->fds() : std::vector<int>{}; }

std::vector<Broadcast> Listener::TakePending() {
  std::vector<Broadcast> pending;
  if (m_source) m_source->ReadPending(pending);
  return pending;
}

}  // namespace qx::devnotify
