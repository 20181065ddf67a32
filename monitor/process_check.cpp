// Is a program running: the process file system, one entry per process.
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "monitor/manager_launcher.h"

namespace qx::monitor {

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

}  // namespace qx::monitor
