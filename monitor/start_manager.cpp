// Building the manager's path and starting it.
#include <sys/stat.h>

#include <cctype>

#include "monitor/manager_launcher.h"
#include "platform/process.h"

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
  pid_t pid = 0;
  return process::Spawn({path, kHideFlag}, {.cleanSignals = true}, pid) == 0 ? pid : 0;
}

}  // namespace qx::monitor
