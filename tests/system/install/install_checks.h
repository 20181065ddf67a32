#pragma once
// What the install tests share: the list of installed files kept in the tree, the files an install
// put under a root, and the installed manager run against an emulated key.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../common/system_env.h"
#include "../common/trace_lines.h"
#include "tests/paths/test_paths.h"

namespace qxtest::install {

namespace fs = std::filesystem;

// A shell command with its standard error in the output.
inline Result Shell(const std::string& command) { return Run({"/bin/sh", "-c", command + " 2>&1"}); }

inline std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// "<mode> <path>" of every file the list names.
inline std::set<std::string> ExpectedFiles() {
  std::set<std::string> out;
  std::ifstream in(qxtest::SourcePath("/tests/system/install/installed_files.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string libdir = "@LIBDIR@";
    if (size_t at = line.find(libdir); at != std::string::npos) line.replace(at, libdir.size(), QXUKEY_INSTALL_LIBDIR);
    out.insert(line);
  }
  return out;
}

// "<mode> <path>" of every file and link under root, relative to it.
inline std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && !e.is_symlink()) continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.insert(ModeText(st.st_mode) + " " + fs::relative(e.path(), root).string());
  }
  return out;
}

// The lines of one set missing from the other, for a failure message.
inline std::string Differences(const std::set<std::string>& expected, const std::set<std::string>& actual) {
  std::string text;
  for (const std::string& e : expected)
    if (!actual.count(e)) text += "  missing:    " + e + "\n";
  for (const std::string& a : actual)
    if (!expected.count(a)) text += "  unexpected: " + a + "\n";
  return text;
}

// Starts the installed manager of bin (hidden, as the monitor does) with the environment settings
// given, while the build tree's emulator serves a key; returns how many keys the installed client
// lists once the manager's start with its first scan is over, or -1 (the reason in why).
using EnvVars = std::vector<std::pair<std::string, std::string>>;
inline int KeysListedByInstalledManager(const std::string& bin, const EnvVars& vars, std::string& why) {
  SystemEnv env;
  std::string error;
  std::unique_ptr<qx::msgbus::Window> log = qx::msgbus::Window::Register("QXXLOG_RECV_WND", "", &error);
  if (!log || !env.CreateKey("k1") || !env.StartEmulator({"k1"})) {
    why = "no log window or emulated key: " + error + ReadFile(env.EmulatorLog());
    return -1;
  }
  for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  env.manager = std::make_unique<Program>(std::vector<std::string>{bin + "/QXUKeyManager", "-Hide"}, env.ManagerLog());
  const bool serving = Eventually([&] { return Run({bin + "/qxukey", "list"}).exit == 0; });
  // A second start asks the running manager to show its window from its event loop; the keys plugged
  // at start are listed once the scan, which runs beside that loop, says so.
  const bool scanned = serving && Run({bin + "/QXUKeyManager"}).exit == 0 &&
                       TraceHoldsAll(*log, {"main window shown", "keys scanned"});
  const Result list = Run({bin + "/qxukey", "--json", "list"});
  for (const auto& var : vars) ::unsetenv(var.first.c_str());
  if (!scanned || list.exit != 0) {
    why = "the installed manager did not serve: " + ReadFile(env.ManagerLog()) + list.out;
    return -1;
  }
  return std::atoi(JsonField(list.out, "count").c_str());
}

}  // namespace qxtest::install
