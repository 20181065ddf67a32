// QXUKeyMonitor as it runs in a session: a key plugged in starts the manager hidden from the
// monitor's folder, once; a running manager or a second monitor changes that as a user expects.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "../broker/processes.h"
#include "monitor/manager_launcher.h"
#include "platform/msgbus.h"
#include "platform/process.h"
#include "tests/unit/platform/scoped_runtime_dir.h"
#include "tests/paths/test_paths.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

const std::string kMonitor = qxtest::BinPath() + "/QXUKeyMonitor";

// Polls cond until it holds, at most the readiness bound of the system tests.
bool WaitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(qxtest::kReadinessSeconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t StartMonitor() {
  std::string arg0 = kMonitor;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, kMonitor.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

std::vector<std::string> Lines(const std::string& file) {
  std::vector<std::string> v;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// The monitor's folder holds a stand-in manager: it notes "<pid> <arguments>" and then runs on as a
// process whose executable is named QXUKeyManager, as the real one would.
class MonitorProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kMonitor)) GTEST_SKIP() << "QXUKeyMonitor is not built";
    char tmpl[] = "/tmp/qxukey-monsys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/bin/real");
    fs::copy_file("/bin/sleep", root_ + "/bin/real/QXUKeyManager");
    std::ofstream(root_ + "/bin/QXUKeyManager")
        << "#!/bin/sh\necho \"$$ $@\" >> \"$(dirname \"$0\")/started\"\nexec \"$(dirname \"$0\")/real/QXUKeyManager\" 600\n";
    fs::permissions(root_ + "/bin/QXUKeyManager", fs::perms::owner_all);
    ::setenv("QXUKEY_PROGRAM_DIR", (root_ + "/bin").c_str(), 1);
  }
  void TearDown() override {
    for (pid_t p : managers_) ::kill(p, SIGKILL);
    if (monitor_ > 0) {
      ::kill(monitor_, SIGKILL);
      qx::testing::WaitChild(monitor_);
    }
    ::unsetenv("QXUKEY_PROGRAM_DIR");
    if (!root_.empty()) fs::remove_all(root_);
  }
  void StartAndWaitForWindow() {
    monitor_ = StartMonitor();
    ASSERT_TRUE(WaitFor([] { return !qx::msgbus::FindWindow("", "QX_Moril").empty(); }));
  }
  int Plug(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (runtime_.path() + "/hidbus/" + name + ".key").c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  void Unplug(int fd, const std::string& name) {
    ::close(fd);
    ::unlink((runtime_.path() + "/hidbus/" + name + ".key").c_str());
  }
  // The manager started by the index-th start, once it runs as QXUKeyManager.
  pid_t WaitForStart(size_t index) {
    std::string file = root_ + "/bin/started";
    if (!WaitFor([&] { return Lines(file).size() > index; })) return -1;
    std::string line = Lines(file)[index];
    EXPECT_EQ(line.substr(line.find(' ')), " -Hide");
    pid_t pid = std::stoi(line);
    managers_.push_back(pid);
    EXPECT_TRUE(WaitFor([] { return qx::monitor::ManagerServesThisRuntime(); }));
    return pid;
  }
  // Time for a start that should not happen to show up; the waits above never depend on it.
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

  qx::testing::ScopedRuntimeDir runtime_;
  std::string root_;
  pid_t monitor_ = -1;
  std::vector<pid_t> managers_;
};

TEST_F(MonitorProgramTest, StartsTheManagerOnceAndAgainOnlyAfterItHasGone) {
  StartAndWaitForWindow();
  int a = Plug("a");
  pid_t manager = WaitForStart(0);
  ASSERT_GT(manager, 0);

  int b = Plug("b");  // the manager runs: nothing more
  Unplug(a, "a");     // a removal neither starts nor stops anything
  Settle();
  EXPECT_EQ(Lines(root_ + "/bin/started").size(), 1u);
  EXPECT_EQ(::kill(manager, 0), 0);

  ::kill(manager, SIGTERM);
  managers_.clear();
  ASSERT_TRUE(WaitFor([] { return !qx::monitor::ManagerServesThisRuntime(); }));
  int c = Plug("c");
  EXPECT_GT(WaitForStart(1), 0);
  Unplug(b, "b");
  Unplug(c, "c");

  ::kill(monitor_, SIGTERM);
  EXPECT_EQ(qx::testing::WaitChild(monitor_), 0);
  monitor_ = -1;
}

// Managers of other people and other sessions: only one of this user's that serves this runtime
// folder keeps the monitor from starting its own. The others are sleeping programs named
// QXUKeyManager, started from a folder every user may run.
TEST_F(MonitorProgramTest, StartsItsManagerUnlessOneRunsForThisUserAndRuntimeFolder) {
  char tmpl[] = "/tmp/qxukey-monsys-others-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string others = tmpl;
  fs::permissions(others, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file("/bin/sleep", others + "/QXUKeyManager");
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  struct Case {
    const char* what;
    std::vector<std::string> as;  // how the other manager is started
    std::string runtime;          // its runtime folder
    bool started;
  } cases[] = {
      {"another user's manager, with the same runtime folder setting", nobody, runtime_.path(), true},
      {"this user's manager of another session's runtime folder", {}, others + "/run", true},
      {"this user's manager of this runtime folder", {}, runtime_.path(), false},
  };
  StartAndWaitForWindow();
  size_t starts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.as.empty() && ::geteuid() != 0) {
      std::printf("not run as root: %s is left out\n", c.what);
      continue;
    }
    std::vector<std::string> args = c.as;
    args.insert(args.end(), {"/usr/bin/env", "QXUKEY_RUNTIME_DIR=" + c.runtime, others + "/QXUKeyManager", "600"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t other = -1;
    ASSERT_EQ(posix_spawn(&other, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(WaitFor([&] {
      std::ifstream comm("/proc/" + std::to_string(other) + "/comm");
      std::string name;
      return std::getline(comm, name) && name == "QXUKeyManager";
    }));
    const std::string name = "k" + std::to_string(starts);
    const int key = Plug(name);
    if (c.started) {
      const pid_t ours = WaitForStart(starts++);
      ASSERT_GT(ours, 0);
      ::kill(ours, SIGTERM);  // the monitor's child: it is gone once it no longer serves the folder
      managers_.clear();
    } else {
      Settle();
      EXPECT_EQ(Lines(root_ + "/bin/started").size(), starts);
    }
    ::kill(other, SIGKILL);
    qx::testing::WaitChild(other);
    Unplug(key, name);
    ASSERT_TRUE(WaitFor([] { return !qx::monitor::ManagerServesThisRuntime(); }));
  }
  fs::remove_all(others);
}

TEST_F(MonitorProgramTest, SecondMonitorEndsAtOnce) {
  StartAndWaitForWindow();
  pid_t second = StartMonitor();
  EXPECT_EQ(qx::testing::WaitChild(second), 0);
  EXPECT_EQ(::kill(monitor_, 0), 0);
}

TEST_F(MonitorProgramTest, StartsNothingWithoutTheManagersFile) {
  fs::remove(root_ + "/bin/QXUKeyManager");
  StartAndWaitForWindow();
  int a = Plug("a");
  Settle();
  EXPECT_FALSE(fs::exists(root_ + "/bin/started"));
  EXPECT_EQ(::kill(monitor_, 0), 0);  // and goes on waiting
  Unplug(a, "a");
}

}  // namespace
