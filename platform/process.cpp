#include "platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <memory>

extern char** environ;

namespace qx::process {

int Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t& pid) {
  if (argv.empty()) return EINVAL;
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return ENOMEM;
  if (options.cleanSignals) {
    // A parent that blocks the signals it waits for must not hand that mask on.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t child = 0;
  const int rc = options.searchPath ? ::posix_spawnp(&child, raw[0], nullptr, &attr, raw.data(), environ)
                                    : ::posix_spawn(&child, raw[0], nullptr, &attr, raw.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc == 0) pid = child;
  return rc;
}

// The status file, readable for every process, names the program (its first 15 characters, enough
// for ours) and the real user.
std::vector<pid_t> ProcessesOf(const std::string& name, uid_t uid, const std::string& procRoot) {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream status(procRoot + "/" + e->d_name + "/status");
    std::string line, comm;
    long realUid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) {
        const size_t at = line.find_first_not_of(" \t", 5);
        comm = at == std::string::npos ? std::string() : line.substr(at);
      } else if (line.rfind("Uid:", 0) == 0) realUid = std::strtol(line.c_str() + 4, nullptr, 10);
    }
    if (realUid == static_cast<long>(uid) && strcasecmp(comm.c_str(), name.substr(0, 15).c_str()) == 0)
      pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

std::vector<std::string> EnvironmentOf(pid_t pid, const std::string& procRoot, size_t maxBytes) {
  std::vector<std::string> env;
  std::ifstream in(procRoot + "/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return env;
  std::string block(maxBytes, '\0');
  in.read(block.data(), static_cast<std::streamsize>(block.size()));
  block.resize(static_cast<size_t>(in.gcount()));
  for (size_t at = 0; at < block.size();) {
    const size_t end = std::min(block.find('\0', at), block.size());
    if (end > at) env.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return env;
}

std::string EnvironmentValue(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env)
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
      return e.substr(name.size() + 1);
  return "";
}

}  // namespace qx::process
