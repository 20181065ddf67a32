#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <unistd.h>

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

bool IsProgramRunning(const std::string& name, const std::string& procRoot) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return false;
  while (dirent* e = ::readdir(dir.get())) {
    const char* p = e->d_name;
    if (*p == '\0') continue;
    bool digits = true;
    for (const char* q = p; *q; ++q) digits = digits && std::isdigit(static_cast<unsigned char>(*q));
    if (!digits) continue;
    char target[4096];
    ssize_t n = ::readlink((procRoot + "/" + p + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    const char* base = slash ? slash + 1 : target;
    if (strcasecmp(base, name.c_str()) == 0) return true;
  }
  return false;
}

bool StartTimeOf(pid_t pid, uint64_t& startTicks, const std::string& procRoot) {
  if (pid <= 0) return false;
  const int fd = ::open((procRoot + "/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The line is short; the program's name in it is at most 64 bytes and may hold spaces and ')'.
  char line[1024];
  ssize_t n;
  do n = ::read(fd, line, sizeof line - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  line[n] = '\0';
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return false;
  ++p;
  // Fields after the name: state is the 3rd field of the line, the start time the 22nd.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    if (field == 22) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(p, &end, 10);
      if (end == p || errno != 0 || (*end != ' ' && *end != '\0' && *end != '\n')) return false;
      startTicks = v;
      return true;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  return false;
}

std::string ExecutableNameOf(pid_t pid, const std::string& procRoot) {
  if (pid <= 0) return {};
  char target[4096];
  const ssize_t n = ::readlink((procRoot + "/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<size_t>(n));
  constexpr char kDeleted[] = " (deleted)";
  constexpr size_t kDeletedLength = sizeof kDeleted - 1;
  if (path.size() > kDeletedLength && path.compare(path.size() - kDeletedLength, kDeletedLength, kDeleted) == 0)
    path.resize(path.size() - kDeletedLength);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

}  // namespace qx::process
