// The manager's start: one instance per user, what a second start does, and the main loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include "broker/manager_core.h"
#include "broker/single_instance.h"
#include "platform/msgbus.h"
#include "tests/unit/platform/scoped_runtime_dir.h"

namespace {

using namespace qx;

TEST(ManagerStart, OnlyTheWholeCommandLineMinusHideInAnyCaseIsAHiddenStart) {
  struct Case {
    std::vector<const char*> argv;
    bool hidden;
  } cases[] = {
      {{"QXUKeyManager", "-Hide"}, true},     {{"QXUKeyManager", "-hide"}, true},
      {{"QXUKeyManager", "-HIDE"}, true},     {{"QXUKeyManager", " -Hide"}, true},
      {{"QXUKeyManager"}, false},             {{"QXUKeyManager", "-Hide", "x"}, false},
      {{"QXUKeyManager", "-Hidex"}, false},   {{"QXUKeyManager", "Hide"}, false},
      {{"QXUKeyManager", "-Hide "}, false},
  };
  for (const Case& c : cases) {
    std::string tail = CommandLineTail(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(IsHideStart(tail), c.hidden) << "[" << tail << "]";
  }
}

TEST(ManagerStart, MainWindowTitleCarriesTheVersionWhenThereIsOne) {
  ManagerSettings s;
  EXPECT_EQ(MainWindowTitle(s), "泰沃银行USB KEY用户管理工具");
  s.version = "2.1.0";
  EXPECT_EQ(MainWindowTitle(s), "泰沃银行USB KEY用户管理工具 2.1.0");
}

TEST(ManagerStart, SecondStartEndsQuietlyWhenHiddenAndOtherwiseAsksTheFirstToShow) {
  qx::testing::ScopedRuntimeDir runtime;
  const std::string title = "泰沃银行USB KEY用户管理工具 9";
  SingleInstance first;
  ASSERT_EQ(first.Acquire("", title), SingleInstance::Outcome::kFirst);
  auto mainWindow = msgbus::Window::Register(title, "");
  ASSERT_TRUE(mainWindow);

  SingleInstance hidden;
  EXPECT_EQ(hidden.Acquire("-hIDE", title), SingleInstance::Outcome::kOtherRunsQuiet);
  msgbus::Message m;
  EXPECT_FALSE(mainWindow->Receive(m, 0));  // nothing was sent

  SingleInstance plain;
  EXPECT_EQ(plain.Acquire("-Hide now", title), SingleInstance::Outcome::kOtherAsked);
  ASSERT_TRUE(mainWindow->Receive(m, 5000));
  EXPECT_EQ(m.id, kShowMainWindowMessage);
  EXPECT_EQ(m.wParam, 0u);
  EXPECT_EQ(m.lParam, 0u);
}

TEST(ManagerStart, HeartbeatIsOwnedByTheThreadThatTookIt) {
  qx::testing::ScopedRuntimeDir runtime;
  std::unique_ptr<NamedMutex> heartbeat = TakeHeartbeat();
  ASSERT_TRUE(heartbeat);
  NamedMutex::WaitResult other = NamedMutex::WaitResult::kAcquired;
  std::thread([&] {
    auto probe = NamedMutex::Open(kHeartbeatMutexName);
    ASSERT_TRUE(probe);
    other = probe->LockFor(0);
  }).join();
  EXPECT_EQ(other, NamedMutex::WaitResult::kTimeout);
}

TEST(ManagerLoop, RunsWatchedHandlersOnItsThreadUntilStopped) {
  CManagerCore core([](const char*) { return std::make_shared<CKeyContext>(); });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int calls = 0;
  std::thread::id loopThread;
  core.Watch(fds[0], [&] {
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ++calls;
    loopThread = std::this_thread::get_id();
    if (c == 's') core.Stop();
  });
  ASSERT_EQ(::write(fds[1], "as", 2), 2);
  EXPECT_EQ(core.Run(), 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(loopThread, std::this_thread::get_id());
  // A stop requested before the loop runs ends it at once.
  core.Unwatch(fds[0]);
  core.Stop();
  EXPECT_EQ(core.Run(), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
