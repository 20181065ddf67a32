// A manager started at login as the monitor starts it (hidden, nobody reading its standard error)
// tells the customer about a bad settings line in a window, and serves the keys all the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "../common/system_env.h"
#include "../common/trace_lines.h"
#include "monitor/manager_launcher.h"

namespace {

using namespace qxtest;

TEST(Autostart, ABadSettingsLineIsShownInAWindowWhileTheKeysAreServed) {
  SystemEnv env;
  const std::string config = env.Path("config");
  std::filesystem::create_directories(config + "/qxukey");
  std::ofstream(config + "/qxukey/QXUKeyConfig.ini") << "[BANK]\nURL=\nwww.bank.example\n";
  std::string error;
  std::unique_ptr<qx::msgbus::Window> log = qx::msgbus::Window::Register("QXXLOG_RECV_WND", "", &error);
  ASSERT_TRUE(log) << error;
  ASSERT_TRUE(env.CreateKey("k1"));
  ASSERT_TRUE(env.StartEmulator({"k1"}));

  pid_t manager = qx::monitor::StartHidden(Bin("QXUKeyManager"));
  ASSERT_GT(manager, 0);
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reap{manager};
  EXPECT_TRUE(TraceHolds(*log, "settings fault shown: " + config + "/qxukey/QXUKeyConfig.ini:3:"));
  // The message waits for the customer; the keys do not.
  EXPECT_TRUE(Eventually([&] { return JsonField(env.Q({"list"}).out, "count") == "1"; }));

  ::kill(manager, SIGTERM);
  int status = -1;
  ASSERT_TRUE(Eventually([&] { return ::waitpid(manager, &status, WNOHANG) == manager; }));
  manager = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
