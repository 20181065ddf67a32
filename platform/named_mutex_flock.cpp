#include <fcntl.h>
#include <pthread.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/paths.h"

// Each name has three files in <runtime>/locks/, named by the SHA-256 of the name:
//   <hash>.guard    held exclusively for the moment a handle tests for others and joins them;
//   <hash>.handles  every open handle holds a shared flock on it, so "exists" = an exclusive try fails;
//   <hash>.owner    the owning process holds an exclusive flock on it; its first byte is 1 while owned,
//                   so a waiter that gets the flock with the byte still set knows the owner died.
// flock belongs to an open file description, not to a thread: within a process one record per name
// says which thread owns the mutex and lets the other threads wait for it.

namespace qx {
namespace {

constexpr size_t kMaxNameBytes = 260;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(), fd_ = o.fd_, o.fd_ = -1;
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool Flock(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::string HashName(const std::string& name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(name.data(), name.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 15]);
  }
  return hex;
}

Fd OpenFile(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) error = path + ": " + std::strerror(errno);
  return Fd(fd);
}

// The process's record of one name: which thread owns it, how often, and who is waiting.
struct NameState {
  const pid_t pid = ::getpid();
  std::mutex m;
  std::condition_variable cv;
  Fd ownerFile;
  bool busy = false;  // a thread owns the mutex or is acquiring the owner flock
  bool owned = false;
  std::thread::id owner;
  uint32_t depth = 0;

  // Gives up the owner flock without clearing the owned byte: the next waiter learns it was abandoned.
  void AbandonLocked() {
    // A forked child's copy of the record must never unlock its parent's flock.
    if (::getpid() == pid) Flock(ownerFile.get(), LOCK_UN);
    owned = false;
    busy = false;
    depth = 0;
    owner = std::thread::id();
    cv.notify_all();
  }
  ~NameState() {
    if (owned) AbandonLocked();
  }
};

class Registry {
 public:
  std::shared_ptr<NameState> Get(const std::string& hash, const std::string& ownerPath, std::string& error) {
    std::lock_guard<std::mutex> lock(m_);
    auto& slot = states_[hash];
    if (auto s = slot.lock()) return s;
    auto s = std::make_shared<NameState>();
    s->ownerFile = OpenFile(ownerPath, error);
    if (!s->ownerFile.ok()) return nullptr;
    slot = s;
    return s;
  }

  void BeforeFork() { m_.lock(); }
  void AfterForkInParent() { m_.unlock(); }
  // A child made by fork shares its parent's open files: were it to keep the owner files, its
  // parent's death would not free the mutexes the parent owned. The child lets go of them (closing,
  // never unlocking: an unlock would release the parent's ownership) and opens its own when asked.
  void AfterForkInChild() {
    for (auto& [hash, weak] : states_) {
      if (auto s = weak.lock()) {
        s->ownerFile.Reset();
        s->owned = false;
      }
    }
    states_.clear();
    m_.unlock();
  }

 private:
  std::mutex m_;
  std::unordered_map<std::string, std::weak_ptr<NameState>> states_;
};

Registry& Names() {
  static Registry* r = [] {
    auto* registry = new Registry;  // never destroyed: handles may be closed during exit
    ::pthread_atfork([] { Names().BeforeFork(); }, [] { Names().AfterForkInParent(); },
                     [] { Names().AfterForkInChild(); });
    return registry;
  }();
  return *r;
}

// Mutexes a thread owns; a thread that ends while owning one abandons it, as when its process dies.
struct ThreadOwnership {
  std::vector<std::weak_ptr<NameState>> owned;
  ~ThreadOwnership() {
    for (auto& w : owned) {
      auto s = w.lock();
      if (!s) continue;
      std::lock_guard<std::mutex> lock(s->m);
      if (s->owned && s->owner == std::this_thread::get_id()) s->AbandonLocked();
    }
  }
};
thread_local ThreadOwnership t_ownership;

}  // namespace

struct NamedMutex::Impl {
  std::string name;
  Fd handleFile;  // our shared flock on <hash>.handles
  std::shared_ptr<NameState> state;
};

namespace {

enum class Join { kCreated, kJoined, kNone, kFailed };

// Opens a handle to name: joins the handles of the name, or (create) starts them. The test for other
// handles and joining are one step under the name's guard.
std::unique_ptr<NamedMutex::Impl> OpenHandleOrExplain(const std::string& name, bool create, Join& how,
                                                     std::string& error) {
  how = Join::kFailed;
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string::npos) {
    error = "mutex names are 1 to 260 bytes without NUL";
    return nullptr;
  }
  std::string dir;
  if (!RuntimeSubdir("locks", dir, error)) return nullptr;
  const std::string hash = HashName(name);
  if (hash.empty()) {
    error = "cannot hash the mutex name";
    return nullptr;
  }
  std::string base = dir + "/" + hash;
  Fd guard = OpenFile(base + ".guard", error);
  if (!guard.ok()) return nullptr;
  if (!Flock(guard.get(), LOCK_EX)) {
    error = base + ".guard: " + std::strerror(errno);
    return nullptr;
  }
  auto impl = std::make_unique<NamedMutex::Impl>();
  impl->name = name;
  impl->handleFile = OpenFile(base + ".handles", error);
  if (!impl->handleFile.ok()) return nullptr;
  int h = impl->handleFile.get();
  bool othersOpen = !Flock(h, LOCK_EX | LOCK_NB);
  if (othersOpen && errno != EWOULDBLOCK) {
    error = base + ".handles: " + std::strerror(errno);
    return nullptr;
  }
  if (!othersOpen && !create) {
    how = Join::kNone;
    error = "no such mutex: " + name;
    return nullptr;
  }
  // Under the guard nobody else takes the exclusive flock, so turning ours shared cannot block.
  if (!Flock(h, LOCK_SH | LOCK_NB)) {
    error = base + ".handles: " + std::strerror(errno);
    return nullptr;
  }
  impl->state = Names().Get(hash, base + ".owner", error);
  if (!impl->state) return nullptr;
  if (!othersOpen) {
    // A mutex nobody has a handle to is a new one: an abandonment of its predecessor is forgotten.
    unsigned char zero = 0;
    (void)!::pwrite(impl->state->ownerFile.get(), &zero, 1, 0);
  }
  how = othersOpen ? Join::kJoined : Join::kCreated;
  return impl;
}

std::unique_ptr<NamedMutex::Impl> OpenHandle(const std::string& name, bool create, Join& how, std::string* error) {
  std::string err;
  auto impl = OpenHandleOrExplain(name, create, how, err);
  if (!impl && error) *error = err;
  return impl;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool* alreadyExisted, std::string* error) {
  Join how;
  auto impl = OpenHandle(name, true, how, error);
  if (!impl) return nullptr;
  if (alreadyExisted) *alreadyExisted = how == Join::kJoined;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(impl)));
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name, std::string* error) {
  Join how;
  auto impl = OpenHandle(name, false, how, error);
  return impl ? std::unique_ptr<NamedMutex>(new NamedMutex(std::move(impl))) : nullptr;
}

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamedMutex::~NamedMutex() {
  // The process's last handle to the name takes its ownership with it (NameState's destructor).
  impl_->state.reset();
}

NamedMutex::WaitResult NamedMutex::Lock() { return LockFor(UINT32_MAX); }

NamedMutex::WaitResult NamedMutex::LockFor(uint32_t ms) {
  using Steady = std::chrono::steady_clock;
  const bool forever = ms == UINT32_MAX;
  const auto deadline = Steady::now() + std::chrono::milliseconds(forever ? 0 : ms);
  NameState& s = *impl_->state;
  std::unique_lock<std::mutex> lock(s.m);
  if (s.owned && s.owner == std::this_thread::get_id()) {
    if (s.depth == UINT32_MAX) return WaitResult::kFailed;
    ++s.depth;
    return WaitResult::kAcquired;
  }
  // First the other threads of this process, then the other processes.
  if (forever) {
    s.cv.wait(lock, [&] { return !s.busy; });
  } else if (!s.cv.wait_until(lock, deadline, [&] { return !s.busy; })) {
    return WaitResult::kTimeout;
  }
  s.busy = true;
  lock.unlock();

  const int fd = s.ownerFile.get();
  bool got = false, failed = false;
  if (forever) {
    got = Flock(fd, LOCK_EX);
  } else {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (Flock(fd, LOCK_EX | LOCK_NB)) {
        got = true;
        break;
      }
      if (errno != EWOULDBLOCK) {
        failed = true;
        break;
      }
      auto now = Steady::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Steady::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  unsigned char byte = 0;
  bool abandoned = false;
  if (got) {
    abandoned = ::pread(fd, &byte, 1, 0) == 1 && byte == 1;
    byte = 1;
    if (::pwrite(fd, &byte, 1, 0) != 1) {
      Flock(fd, LOCK_UN);
      got = false;
      failed = true;
    }
  }
  lock.lock();
  if (!got) {
    s.busy = false;
    s.cv.notify_all();
    return (forever || failed) ? WaitResult::kFailed : WaitResult::kTimeout;
  }
  s.owned = true;
  s.owner = std::this_thread::get_id();
  s.depth = 1;
  t_ownership.owned.push_back(impl_->state);
  return abandoned ? WaitResult::kAbandoned : WaitResult::kAcquired;
}

NamedMutex::WaitResult NamedMutex::TryLock() { return LockFor(0); }

bool NamedMutex::Unlock() {
  NameState& s = *impl_->state;
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.owned || s.owner != std::this_thread::get_id() || s.pid != ::getpid()) return false;
  if (--s.depth > 0) return true;
  unsigned char zero = 0;
  (void)!::pwrite(s.ownerFile.get(), &zero, 1, 0);
  Flock(s.ownerFile.get(), LOCK_UN);
  s.owned = false;
  s.busy = false;
  s.owner = std::thread::id();
  s.cv.notify_all();
  auto& list = t_ownership.owned;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->lock() == impl_->state) {
      list.erase(it);
      break;
    }
  }
  return true;
}

const std::string& NamedMutex::name() const { return impl_->name; }

}  // namespace qx
