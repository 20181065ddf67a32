#include "broker/manager_core.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/trace.h"

namespace qx {

// What request threads use; they hold it until they end, even after the core is gone.
struct CManagerCore::Shared {
  Shared(CKeyList::Builder builder, uint32_t token) : keys(std::move(builder)), dispatcher(keys, token) {}
  CKeyList keys;
  CDispatcher dispatcher;
};

CManagerCore::CManagerCore(CKeyList::Builder keyBuilder)
    : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), token_(static_cast<uint32_t>(::getpid())) {
  if (!keyBuilder) keyBuilder = CKeyList::BuildingWith(services_);
  shared_ = std::make_shared<Shared>(std::move(keyBuilder), token_);
}

CManagerCore::~CManagerCore() {
  if (msgWnd_) msgWnd_->DestroyWindow();
  msgWnd_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool CManagerCore::StartMessageWindow(std::string* error) {
  std::shared_ptr<Shared> shared = shared_;
  auto wnd = std::make_unique<QXUKeyMsgWnd>(
      [shared](const uint8_t* data, size_t size, const ClientId& sender) {
        shared->dispatcher.Dispatch(data, size, sender);
      });
  if (!wnd->Create(error)) return false;
  msgWnd_ = std::move(wnd);
  return true;
}

CKeyList& CManagerCore::Keys() { return shared_->keys; }

void CManagerCore::Watch(int fd, std::function<void()> onReadable) {
  Unwatch(fd);
  watched_.push_back({fd, std::move(onReadable)});
}

void CManagerCore::Unwatch(int fd) {
  watched_.erase(std::remove_if(watched_.begin(), watched_.end(), [fd](const Watched& w) { return w.fd == fd; }),
                 watched_.end());
}

int CManagerCore::Run() {
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    for (const Watched& w : watched_) fds.push_back({w.fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      TraceLine(kTraceError, "main loop: poll failed (%d)", errno);
      return 1;
    }
    if (fds[0].revents != 0) {
      uint64_t v = 0;
      while (::read(wakeFd_, &v, sizeof v) > 0) {
      }
      if (stopRequested_.exchange(false)) return 0;
      RunPending();
      continue;
    }
    // Handlers may watch or unwatch descriptors; run them from a copy.
    std::vector<Watched> ready;
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) ready.push_back(watched_[i - 1]);
    for (Watched& w : ready) {
      bool stillWatched = std::any_of(watched_.begin(), watched_.end(), [&](const Watched& x) { return x.fd == w.fd; });
      if (stillWatched) w.onReadable();
    }
  }
}

void CManagerCore::Post(std::function<void()> work) {
  {
    std::lock_guard g(postLock_);
    posted_.push_back(std::move(work));
  }
  uint64_t one = 1;
  if (wakeFd_ >= 0) {
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
  }
}

void CManagerCore::RunPending() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard g(postLock_);
      if (posted_.empty()) return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
  }
}

void CManagerCore::Stop() {
  stopRequested_.store(true);
  uint64_t one = 1;
  if (wakeFd_ >= 0) {
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
  }
}

}  // namespace qx
