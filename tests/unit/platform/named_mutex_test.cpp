#include "platform/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/unit/platform/scoped_runtime_dir.h"

namespace fs = std::filesystem;
using qx::NamedMutex;
using WR = NamedMutex::WaitResult;

namespace {

// One direction of talk between the test and its child process.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fd_, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  void Put(char c) { (void)!::write(fd_[1], &c, 1); }
  char Get() {
    char c = 0;
    return ::read(fd_[0], &c, 1) == 1 ? c : '\0';
  }
  bool HasData() {
    int flags = ::fcntl(fd_[0], F_GETFL);
    ::fcntl(fd_[0], F_SETFL, flags | O_NONBLOCK);
    char c = 0;
    bool got = ::read(fd_[0], &c, 1) == 1;
    ::fcntl(fd_[0], F_SETFL, flags);
    return got;
  }

 private:
  int fd_[2] = {-1, -1};
};

class NamedMutexTest : public ::testing::Test {
 protected:
  qx::testing::ScopedRuntimeDir runtime_;
  const std::string name_ = "MUTEX_CARD_\\\\?\\hid#vid_0925&pid_1234#6&1a2b3c4d&0&0000#{4d1e55b2}";
};

WR LockFromAnotherThread(NamedMutex& m, uint32_t ms) {
  return std::async(std::launch::async, [&] { return m.LockFor(ms); }).get();
}

TEST_F(NamedMutexTest, TwoProcessesExcludeEachOther) {
  bool existed = true;
  auto m = NamedMutex::Create(name_, &existed);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(existed);
  ASSERT_EQ(m->Lock(), WR::kAcquired);
  Pipe toParent, toChild;
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ex = false;
    auto c = NamedMutex::Create(name_, &ex);
    if (!c || !ex) ::_exit(1);
    if (c->LockFor(0) != WR::kTimeout) ::_exit(2);
    toParent.Put('w');
    if (c->Lock() != WR::kAcquired) ::_exit(3);
    if (!toChild.HasData()) ::_exit(4);  // acquired while the parent still held it
    toParent.Put('a');
    toChild.Get();
    ::_exit(c->Unlock() ? 0 : 5);
  }
  ASSERT_EQ(toParent.Get(), 'w');
  toChild.Put('u');  // said before the release, so the child can tell that it waited for it
  ASSERT_TRUE(m->Unlock());
  ASSERT_EQ(toParent.Get(), 'a');
  EXPECT_EQ(m->LockFor(0), WR::kTimeout);  // the child owns it now
  toChild.Put('r');
  EXPECT_EQ(qx::testing::WaitChild(pid), 0);
  EXPECT_EQ(m->Lock(), WR::kAcquired);  // released normally, not abandoned
  EXPECT_TRUE(m->Unlock());
}

TEST_F(NamedMutexTest, ASecondThreadOfTheOwnersProcessWaits) {
  auto m = NamedMutex::Create(name_, nullptr);
  ASSERT_NE(m, nullptr);
  auto other = NamedMutex::Open(name_);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(m->Lock(), WR::kAcquired);
  std::atomic<bool> released{false};
  std::promise<void> waiting;
  auto result = std::async(std::launch::async, [&] {
    if (other->LockFor(0) != WR::kTimeout) return std::string("not excluded");
    waiting.set_value();
    if (other->Lock() != WR::kAcquired) return std::string("lock failed");
    bool wasReleased = released.load();
    other->Unlock();
    return std::string(wasReleased ? "ok" : "acquired before the release");
  });
  waiting.get_future().wait();
  released = true;
  ASSERT_TRUE(m->Unlock());
  EXPECT_EQ(result.get(), "ok");
}

TEST_F(NamedMutexTest, TheOwnersDeathReleasesItToTheWaiterAsAbandoned) {
  Pipe toParent;
  pid_t pid = ::fork();
  if (pid == 0) {
    auto c = NamedMutex::Create(name_, nullptr);
    if (!c || c->Lock() != WR::kAcquired) ::_exit(1);
    toParent.Put('o');
    for (;;) ::pause();
  }
  ASSERT_EQ(toParent.Get(), 'o');
  auto m = NamedMutex::Open(name_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->LockFor(0), WR::kTimeout);
  auto waiter = std::async(std::launch::async, [&] {
    WR r = m->Lock();
    return std::make_pair(r, m->Unlock());
  });
  ::kill(pid, SIGKILL);
  EXPECT_EQ(qx::testing::WaitChild(pid), -1);
  EXPECT_EQ(waiter.get(), std::make_pair(WR::kAbandoned, true));
  // Released by the waiter, it is a plain mutex again.
  EXPECT_EQ(m->Lock(), WR::kAcquired);
  EXPECT_TRUE(m->Unlock());
}

TEST_F(NamedMutexTest, AChildOfTheOwnerDoesNotKeepItAliveAfterTheOwnersDeath) {
  Pipe toTest;
  pid_t owner = ::fork();
  if (owner == 0) {
    auto c = NamedMutex::Create(name_, nullptr);
    if (!c || c->Lock() != WR::kAcquired) ::_exit(1);
    pid_t grandchild = ::fork();  // keeps running after the owner is gone
    if (grandchild == 0) {
      for (;;) ::pause();
    }
    char line[32];
    int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(grandchild));
    for (int i = 0; i < n; ++i) toTest.Put(line[i]);
    for (;;) ::pause();
  }
  std::string line;
  for (char c; (c = toTest.Get()) != '\n' && c != '\0';) line += c;
  pid_t grandchild = std::atoi(line.c_str());
  ASSERT_GT(grandchild, 0);
  auto m = NamedMutex::Open(name_);
  ASSERT_NE(m, nullptr);
  ::kill(owner, SIGKILL);
  EXPECT_EQ(qx::testing::WaitChild(owner), -1);
  EXPECT_EQ(m->LockFor(10000), WR::kAbandoned);  // a failure here waits the 10 s out
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(m->Unlock());
}

TEST_F(NamedMutexTest, AThreadThatEndsWhileOwningAbandonsIt) {
  auto m = NamedMutex::Create(name_, nullptr);
  ASSERT_NE(m, nullptr);
  std::thread([&] { EXPECT_EQ(m->Lock(), WR::kAcquired); }).join();
  EXPECT_EQ(m->Lock(), WR::kAbandoned);
  EXPECT_TRUE(m->Unlock());
  EXPECT_EQ(m->Lock(), WR::kAcquired);
  EXPECT_TRUE(m->Unlock());
}

TEST_F(NamedMutexTest, TryLockNeverWaitsForAnOwnerAndTakesAFreeOrAbandonedMutex) {
  auto m = NamedMutex::Create(name_, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->TryLock(), WR::kAcquired);
  EXPECT_EQ(m->TryLock(), WR::kAcquired);  // its owner takes it again
  EXPECT_TRUE(m->Unlock());
  EXPECT_TRUE(m->Unlock());

  // Another thread owns it until the test has tried: the attempt comes back while it still does.
  std::promise<void> owned, tried;
  std::thread owner([&] {
    EXPECT_EQ(m->Lock(), WR::kAcquired);
    owned.set_value();
    tried.get_future().wait();
    EXPECT_TRUE(m->Unlock());
  });
  owned.get_future().wait();
  EXPECT_EQ(m->TryLock(), WR::kTimeout);
  tried.set_value();
  owner.join();

  std::thread([&] { EXPECT_EQ(m->Lock(), WR::kAcquired); }).join();
  EXPECT_EQ(m->TryLock(), WR::kAbandoned);
  EXPECT_TRUE(m->Unlock());
}

TEST_F(NamedMutexTest, ExistenceIsSeenAcrossProcessesAndEndsWithTheLastHandle) {
  EXPECT_EQ(NamedMutex::Open(name_), nullptr);
  bool existed = true;
  auto a = NamedMutex::Create(name_, &existed);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(existed);
  auto b = NamedMutex::Create(name_, &existed);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(existed);

  auto inChild = [&](auto body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return qx::testing::WaitChild(pid);
  };
  EXPECT_EQ(inChild([&] {
              bool ex = false;
              auto c = NamedMutex::Create(name_, &ex);
              return (c && ex && NamedMutex::Open(name_)) ? 0 : 1;
            }),
            0);
  a.reset();
  EXPECT_NE(NamedMutex::Open(name_), nullptr);
  b.reset();
  EXPECT_EQ(inChild([&] { return NamedMutex::Open(name_) == nullptr ? 0 : 1; }), 0);
  // A handle of a process that died without closing it does not count either.
  EXPECT_EQ(inChild([&] {
              auto c = NamedMutex::Create(name_, nullptr);
              ::_exit(c ? 0 : 1);
              return 1;
            }),
            0);
  EXPECT_EQ(NamedMutex::Open(name_), nullptr);
  auto again = NamedMutex::Create(name_, &existed);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(existed);
}

TEST_F(NamedMutexTest, ReentrantForTheOwnerAndReleasedOncePerAcquisition) {
  auto m = NamedMutex::Create(name_, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->Unlock());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m->LockFor(0), WR::kAcquired);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m->Unlock());
    EXPECT_EQ(LockFromAnotherThread(*m, 0), WR::kTimeout) << "after release " << i + 1;
  }
  ASSERT_TRUE(m->Unlock());
  EXPECT_FALSE(m->Unlock());
  std::promise<void> go;
  auto other = std::async(std::launch::async, [&] {
    WR r = m->LockFor(0);
    go.get_future().wait();
    m->Unlock();
    return r;
  });
  EXPECT_FALSE(m->Unlock());
  go.set_value();
  EXPECT_EQ(other.get(), WR::kAcquired);
}

TEST_F(NamedMutexTest, ClosingTheProcesssLastHandleWhileOwnedAbandonsIt) {
  auto m = NamedMutex::Create(name_, nullptr);
  ASSERT_NE(m, nullptr);
  auto second = NamedMutex::Open(name_);
  ASSERT_EQ(m->Lock(), WR::kAcquired);
  m.reset();  // another handle of the process is open: the ownership stays
  EXPECT_EQ(LockFromAnotherThread(*second, 0), WR::kTimeout);
  EXPECT_TRUE(second->Unlock());
  ASSERT_EQ(second->Lock(), WR::kAcquired);

  Pipe toParent;
  pid_t pid = ::fork();
  if (pid == 0) {
    auto c = NamedMutex::Open(name_);
    if (!c) ::_exit(1);
    toParent.Put('o');
    ::_exit(c->Lock() == WR::kAbandoned ? 0 : 2);
  }
  ASSERT_EQ(toParent.Get(), 'o');
  second.reset();
  EXPECT_EQ(qx::testing::WaitChild(pid), 0);

  // With every handle closed the name starts afresh.
  bool existed = true;
  auto fresh = NamedMutex::Create(name_, &existed);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(fresh->LockFor(0), WR::kAcquired);
  EXPECT_TRUE(fresh->Unlock());
}

TEST_F(NamedMutexTest, NamesOfAnyCharacterAreSeparateMutexesAndNeverPaths) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a/b", true},
      {"a\\b", true},
      {"../../x", true},
      {"TAVO_QXUKEYMANAGER_IFEXSIT", true},
      {"\xe5\xaf\x86\xe9\x92\xa5", true},
      {std::string(260, 'n'), true},
      {std::string(261, 'n'), false},
      {"", false},
      {std::string("a\0b", 3), false},
  };
  std::vector<std::unique_ptr<NamedMutex>> held;
  for (const Case& c : cases) {
    std::string error;
    bool existed = true;
    auto m = NamedMutex::Create(c.name, &existed, &error);
    EXPECT_EQ(m != nullptr, c.valid) << c.name.substr(0, 20);
    if (!m) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_FALSE(existed) << c.name;  // no name is mistaken for another
    EXPECT_EQ(m->LockFor(0), WR::kAcquired) << c.name;
    EXPECT_EQ(m->name(), c.name);
    held.push_back(std::move(m));
  }
  const std::string locks = runtime_.path() + "/locks";
  struct stat st {};
  ASSERT_EQ(::stat(locks.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto& e : fs::recursive_directory_iterator(runtime_.path()))
    if (!e.is_directory()) {
      EXPECT_EQ(e.path().parent_path().string(), locks);
    }
  for (auto& m : held) EXPECT_TRUE(m->Unlock());
}

}  // namespace
