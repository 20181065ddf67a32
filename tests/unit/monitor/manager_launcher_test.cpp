#include "monitor/manager_launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "tests/unit/platform/temp_folders.h"
#include "tests/support/key_path.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey = qx::testing::KeyPath("k");

// A program folder with a stand-in manager that notes its arguments, an empty process table and a
// private runtime folder.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folders_.root();
    programDir_ = root_ + "/bin";
    proc_ = root_ + "/proc";
    fs::create_directories(programDir_);
    fs::create_directories(proc_);
    std::ofstream(programDir_ + "/QXUKeyManager") << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started\"\n";
    fs::permissions(programDir_ + "/QXUKeyManager", fs::perms::owner_all);
    ::setenv("QXUKEY_PROGRAM_DIR", programDir_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QXUKEY_PROGRAM_DIR"); }
  // A process as the process file system shows it: its name and real user in its status, and the
  // environment it was started with (none: unreadable, as another user's).
  void FakeProcess(const std::string& pid, const std::string& name, uid_t uid, const std::vector<std::string>& env) {
    fs::create_directories(proc_ + "/" + pid);
    std::ofstream(proc_ + "/" + pid + "/status") << "Name:\t" << name << "\nUmask:\t0022\nUid:\t" << uid << "\t" << uid
                                                 << "\t" << uid << "\t" << uid << "\n";
    if (env.empty()) return;
    std::ofstream block(proc_ + "/" + pid + "/environ", std::ios::binary);
    for (const std::string& e : env) block << e << '\0';
  }
  std::string Runtime() const { return "QXUKEY_RUNTIME_DIR=" + folders_.runtime(); }
  // What the stand-in was started with, after it has ended; empty when nothing was started.
  std::string Started(const CManagerLauncher& launcher) {
    if (launcher.LastStarted() == 0) return "";
    int status = 0;
    EXPECT_EQ(::waitpid(launcher.LastStarted(), &status, 0), launcher.LastStarted());
    std::ifstream in(programDir_ + "/started");
    std::string line;
    std::getline(in, line);
    return line;
  }
  qx::test::TempFolders folders_;
  std::string root_, programDir_, proc_;
};

TEST_F(LauncherTest, StartsTheManagerHiddenOnlyForTheKeyWhenNoneRuns) {
  struct {
    const char* what;
    std::string vendor, product;
    bool started;
  } const cases[] = {
      {"the key", "0925", "1234", true},
      {"another product", "0925", "9999", false},
      {"another vendor", "0926", "1234", false},
      {"interface part after the product", "0925", "1234&MI_00", false},
      {"vendor prefix only", "09", "1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(programDir_ + "/started");
    CManagerLauncher launcher(proc_);
    UsbEvtInfoA info;
    info.strVendorId = c.vendor;
    info.strProductId = c.product;
    launcher.OnDeviceArrival(info);
    EXPECT_EQ(Started(launcher), c.started ? "-Hide" : "");
    EXPECT_EQ(fs::exists(programDir_ + "/started"), c.started);
  }
}

TEST_F(LauncherTest, StartsNothingWhenAManagerRunsOrItsFileIsMissing) {
  UsbEvtInfoA key;
  key.strVendorId = "0925";
  key.strProductId = "1234";
  FakeProcess("4242", "qxukeymanager", ::getuid(), {"HOME=/home/u", Runtime()});
  CManagerLauncher whileRunning(proc_);
  whileRunning.OnDeviceArrival(key);
  EXPECT_EQ(whileRunning.LastStarted(), 0);

  fs::remove_all(proc_ + "/4242");
  fs::remove(programDir_ + "/QXUKeyManager");
  fs::create_directory(programDir_ + "/QXUKeyManager");  // a folder of that name is no program
  CManagerLauncher withoutFile(proc_);
  withoutFile.OnDeviceArrival(key);
  EXPECT_EQ(withoutFile.LastStarted(), 0);
}

// A manager counts only when it serves the monitor's own runtime folder: this user's, started with
// an environment that leads it to the same folder.
TEST_F(LauncherTest, OnlyAManagerOfThisUserForThisRuntimeFolderCounts) {
  fs::create_directories(folders_.runtime());
  fs::create_symlink(folders_.runtime(), root_ + "/run-link");
  const uid_t me = ::getuid();
  struct Case {
    const char* what;
    std::string name;
    uid_t uid;
    std::vector<std::string> env;
    bool counts;
  } cases[] = {
      {"this user's, this runtime folder", "QXUKeyManager", me, {Runtime()}, true},
      {"the name in other letter case", "QXUKEYMANAGER", me, {"LANG=C", Runtime()}, true},
      {"the same folder by another path", "QXUKeyManager", me, {"QXUKEY_RUNTIME_DIR=" + root_ + "/run-link"}, true},
      {"another user's", "QXUKeyManager", me + 1, {Runtime()}, false},
      {"this user's, another session's runtime folder", "QXUKeyManager", me, {"QXUKEY_RUNTIME_DIR=" + root_ + "/other"},
       false},
      {"this user's, the desktop's runtime folder", "QXUKeyManager", me, {"XDG_RUNTIME_DIR=" + root_}, false},
      {"an environment that cannot be read", "QXUKeyManager", me, {}, false},
      {"another program", "QXUKeyManagerX", me, {Runtime()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(proc_);
    FakeProcess("10", c.name, c.uid, c.env);
    FakeProcess("11", "bash", me, {Runtime()});
    EXPECT_EQ(qx::monitor::ManagerServesThisRuntime(proc_), c.counts);
  }
  EXPECT_FALSE(qx::monitor::ManagerServesThisRuntime(root_ + "/no-proc"));
}

TEST(ManagerPath, TrimsTheFolderAndOneTrailingSlash) {
  EXPECT_EQ(qx::monitor::ManagerPath("/opt/qx"), "/opt/qx/QXUKeyManager");
  EXPECT_EQ(qx::monitor::ManagerPath(" /opt/qx/ \n"), "/opt/qx/QXUKeyManager");
  EXPECT_EQ(qx::monitor::ManagerPath("/opt/qx//"), "/opt/qx//QXUKeyManager");
}

int PlugVirtualKey(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

class BusOnlyWnd : public CUSBMonitorWndA {
 protected:
  std::unique_ptr<qx::devnotify::Source> OpenSource() override {
    qx::devnotify::Source::Options o;
    o.kernel = false;
    return qx::devnotify::Source::Start(o);
  }
};

// From a socket appearing on the virtual bus to the stand-in started; pulling the key starts
// nothing more, and volume broadcasts are not the monitor's business.
TEST_F(LauncherTest, VirtualKeyArrivalThroughTheMonitorWindowStartsTheManager) {
  BusOnlyWnd wnd;
  CManagerLauncher launcher(proc_);
  ASSERT_EQ(wnd.RegisterHandler(&launcher), 1);
  wnd.OnDeviceChange(qx::devnotify::kDbtDeviceArrival, qx::devnotify::kDbtDevtypVolume, kKey);
  EXPECT_EQ(launcher.LastStarted(), 0);

  std::string sock = folders_.runtime() + "/hidbus/k.key";
  int fd = PlugVirtualKey(sock);
  wnd.DispatchPending();
  pid_t first = launcher.LastStarted();
  EXPECT_EQ(Started(launcher), "-Hide");

  fs::remove(programDir_ + "/started");
  ::close(fd);
  ::unlink(sock.c_str());
  wnd.DispatchPending();
  EXPECT_EQ(launcher.LastStarted(), first);
  EXPECT_FALSE(fs::exists(programDir_ + "/started"));
}

}  // namespace
