#include "monitor/manager_launcher.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/trace.h"

namespace qx::monitor {
namespace {

bool SameFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool ManagerServesThisRuntime(const std::string& procRoot) {
  const uid_t me = ::getuid();
  const std::string mine = RuntimeDirPath();
  for (pid_t pid : process::ProcessesOf(kManagerName, me, procRoot)) {
    const std::vector<std::string> env = process::EnvironmentOf(pid, procRoot);
    const std::string theirs =
        RuntimeDirPathFor([&env](const char* name) { return process::EnvironmentValue(env, name); }, me);
    if (!env.empty() && SameFolder(theirs, mine)) return true;
  }
  return false;
}

}  // namespace qx::monitor

void CManagerLauncher::OnDeviceArrival(UsbEvtInfoA info) {
  if (strcasecmp(info.strVendorId.c_str(), "0925") != 0) return;
  // The whole rest counts: a device with an interface part after its product does not match.
  if (strcasecmp(info.strProductId.c_str(), "1234") != 0) return;
  if (qx::monitor::ManagerServesThisRuntime(procRoot_)) return;
  pid_t pid = qx::monitor::StartHidden(qx::monitor::ManagerPath(qx::ProgramDir()));
  if (pid > 0) {
    lastStarted_ = pid;
    qx::TraceLine(qx::kTraceInfo, "QXUKeyMonitor: manager started, pid %d", static_cast<int>(pid));
  }
}
