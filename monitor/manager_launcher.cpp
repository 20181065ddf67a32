#include "monitor/manager_launcher.h"

#include <strings.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/trace.h"

void CManagerLauncher::OnDeviceArrival(UsbEvtInfoA info) {
  if (strcasecmp(info.strVendorId.c_str(), "0925") != 0) return;
  // The whole rest counts: a device with an interface part after its product does not match.
  if (strcasecmp(info.strProductId.c_str(), "1234") != 0) return;
  if (qx::process::IsProgramRunning(qx::monitor::kManagerName, procRoot_)) return;
  pid_t pid = qx::monitor::StartHidden(qx::monitor::ManagerPath(qx::ProgramDir()));
  if (pid > 0) {
    lastStarted_ = pid;
    qx::TraceLine(qx::kTraceInfo, "QXUKeyMonitor: manager started, pid %d", static_cast<int>(pid));
  }
}
