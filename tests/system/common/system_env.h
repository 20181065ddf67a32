#pragma once
// A whole system in a private folder: emulated keys served by qxukey-emu, a headless QXUKeyManager,
// their output kept in files for the checks of what they print.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../broker/processes.h"
#include "records/record_layout.h"
#include "platform/msgbus.h"

namespace qxtest {

inline constexpr char kTestPin[] = "24681357";

inline std::string KeyId(const std::string& name) { return "hid\\vid_0925&pid_1234\\emu&" + name; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A background program whose standard output and error go to one file; killed (SIGTERM, then
// SIGKILL) when the object goes unless it ended before.
class Program {
 public:
  // Standard input comes from stdinPath.
  Program(std::vector<std::string> args, const std::string& logPath, const std::string& stdinPath = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() { Stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    exit_ = (r == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    signaled_ = r == pid_ && WIFSIGNALED(st);
    pid_ = -1;
    return false;
  }
  // Waits for the program to end by itself; its exit code, or -1.
  int WaitExit() {
    Eventually([&] { return !Running(); });
    if (Running()) return -1;
    return exit_;
  }
  bool Signaled() const { return signaled_; }
  void Kill(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  int Stop() {
    if (!Running()) return exit_;
    ::kill(pid_, SIGTERM);
    if (!Eventually([&] { return !Running(); })) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
  bool signaled_ = false;
};

// The resident set of a process in kB, from /proc; 0 when it cannot be read.
inline long RssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Private runtime, data and settings folders (0700) for one test, set in the environment of every
// program started from it; removed at the end.
class SystemEnv {
 public:
  SystemEnv() {
    char tmpl[] = "/tmp/qxukey-system-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0700);
    ::mkdir(Runtime().c_str(), 0700);
    ::mkdir(Data().c_str(), 0700);
    ::setenv("QXUKEY_RUNTIME_DIR", Runtime().c_str(), 1);
    ::setenv("QXUKEY_DATA_DIR", Data().c_str(), 1);
    // The customer's own settings of the account running the tests stay out of them.
    ::setenv("XDG_CONFIG_HOME", Path("config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The windows in the language of the texts the tests look for.
    ::setenv("LANGUAGE", "zh_CN", 1);
  }
  ~SystemEnv() {
    manager.reset();
    emulator.reset();
    std::filesystem::remove_all(root_);
  }
  SystemEnv(const SystemEnv&) = delete;
  SystemEnv& operator=(const SystemEnv&) = delete;

  std::string Runtime() const { return root_ + "/run"; }
  std::string Data() const { return root_ + "/data"; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  std::string EmulatorLog() const { return Path("emu.log"); }
  std::string ManagerLog() const { return Path("manager.log"); }

  // A key with the test PIN (or the factory PIN) in the emulator's state folder.
  bool CreateKey(const std::string& name, bool factoryPin = false, bool withCerts = false) {
    std::vector<std::string> args = {Bin("qxukey-emu"), "create", name, "--label", "Key " + name};
    args.push_back(factoryPin ? "--factory-pin" : "--pin");
    if (withCerts) args.push_back("--with-certs");
    return Run(args, factoryPin ? "" : std::string(kTestPin) + "\n").exit == 0;
  }
  bool Plugged(const std::string& name) const {
    return std::filesystem::exists(Runtime() + "/hidbus/" + name + ".key");
  }
  bool StartEmulator(const std::vector<std::string>& names) {
    emulator = std::make_unique<Program>(std::vector<std::string>{Bin("qxukey-emu"), "serve"}, EmulatorLog());
    return Eventually([&] {
      for (const auto& n : names) {
        if (!Plugged(n)) return false;
      }
      return true;
    });
  }
  // Starts the manager hidden and waits until it lists count keys: first for its request window, so
  // that nothing is asked of a manager that is not there yet; false at once if it ends.
  bool StartManager(int count) {
    manager = std::make_unique<Program>(std::vector<std::string>{Bin("QXUKeyManager"), "-Hide"}, ManagerLog());
    bool ended = false;
    Eventually([&] {
      ended = !manager->Running();
      return ended || !qx::msgbus::FindWindow("", qx::rec::kHostWindowTitle).empty();
    });
    return !ended && Eventually([&] { return JsonField(Q({"list"}).out, "count") == std::to_string(count); });
  }
  // qxukey --json with args; answers are waited for as long as any client waits by default.
  Result Q(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {Bin("qxukey"), "--json"});
    return Run(args, input);
  }

  std::unique_ptr<Program> emulator, manager;

 private:
  std::string root_;
};

}  // namespace qxtest
