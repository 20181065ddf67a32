// Real manager processes: a second start without arguments makes the running manager show its
// window and ends; a hidden second start ends without a word.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker/single_instance.h"
#include "gui_test_support.h"
#include "platform/msgbus.h"
#include "tests/paths/test_paths.h"

extern char** environ;

namespace qx::test {
namespace {

const std::string kManager = qxtest::BinPath("/QXUKeyManager");

// Runs with the program's own folders and without a display.
class ManagerProcesses : public ::testing::Test {
 protected:
  ManagerProcesses() {
    ::mkdir((dir_.path() + "/run").c_str(), 0700);
    ::mkdir((dir_.path() + "/data").c_str(), 0700);
    oldRuntime_ = ::getenv("QXUKEY_RUNTIME_DIR");
    ::setenv("QXUKEY_RUNTIME_DIR", (dir_.path() + "/run").c_str(), 1);
  }
  ~ManagerProcesses() override {
    for (pid_t p : started_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    ::setenv("QXUKEY_RUNTIME_DIR", oldRuntime_.c_str(), 1);
  }

  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "QXUKEY_RUNTIME_DIR=" + dir_.path() + "/run",
                                    "QXUKEY_DATA_DIR=" + dir_.path() + "/data",
                                    "QXUKEY_CONFIG=" + dir_.path() + "/none.ini",
                                    "QXUKEY_KEYS=" + qxtest::SourcePath("/config/qxukey-keys.ini"),
                                    "HOME=" + dir_.path(),
                                    std::string("PATH=") + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin")};
    std::vector<std::string> argv = {kManager};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (std::string& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, kManager.c_str(), nullptr, nullptr, a.data(), e.data()), 0);
    started_.push_back(pid);
    return pid;
  }

  // Exit code of pid, waiting at most ten seconds; -1 when it is still running then.
  int Wait(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(started_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Waits up to ten seconds for a trace line holding text.
  static bool ReceiveLine(msgbus::Window& log, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    msgbus::Message m;
    while (std::chrono::steady_clock::now() < end) {
      if (!log.Receive(m, 100)) continue;
      if (std::string(m.data.begin(), m.data.end()).find(text) != std::string::npos) return true;
    }
    return false;
  }

  static bool MainWindowRegistered() {
    for (int i = 0; i < 1000; ++i) {
      if (!msgbus::FindWindow("", kMainWindowTitle).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir_;
  std::string oldRuntime_;
  std::vector<pid_t> started_;
};

TEST_F(ManagerProcesses, SecondStartShowsTheRunningManagersWindow) {
  std::string error;
  std::unique_ptr<msgbus::Window> log = msgbus::Window::Register("QXXLOG_RECV_WND", "", &error);
  ASSERT_TRUE(log) << error;
  pid_t first = Start({"-Hide"});
  ASSERT_TRUE(MainWindowRegistered());

  // Hidden second starts end at once without asking anything.
  EXPECT_EQ(Wait(Start({"-hide"})), 0);
  // A plain second start asks the running one to show itself and ends.
  EXPECT_EQ(Wait(Start({})), 0);
  EXPECT_TRUE(ReceiveLine(*log, "main window shown"));
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the running manager must stay";

  ::kill(first, SIGTERM);
  EXPECT_EQ(Wait(first), 0);
}

}  // namespace
}  // namespace qx::test
