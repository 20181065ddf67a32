// Building the manager's path and starting it.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cctype>

#include "monitor/manager_launcher.h"

extern char** environ;

namespace qx::monitor {

std::string ManagerPath(const std::string& programDir) {
  size_t b = 0, e = programDir.size();
  while (b < e && std::isspace(static_cast<unsigned char>(programDir[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(programDir[e - 1]))) --e;
  std::string dir = programDir.substr(b, e - b);
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + kManagerName;
}

pid_t StartHidden(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // The monitor blocks the signals it waits for; the manager starts with none blocked and with
  // default handling.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return 0;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = path, arg1 = kHideFlag;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int r = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return r == 0 ? pid : 0;
}

}  // namespace qx::monitor
