#pragma once
// Starts the manager hidden when a key arrives and no manager runs.
#include <sys/types.h>

#include <string>

#include "monitor/monitor_wnd.h"

namespace qx::monitor {

inline constexpr const char* kManagerName = "QXUKeyManager";
inline constexpr const char* kHideFlag = "-Hide";

// <programDir>/QXUKeyManager: the folder trimmed of white space at both ends and of one trailing
// slash.
std::string ManagerPath(const std::string& programDir);

// Starts path with the single argument "-Hide", in the caller's environment and folder, without
// waiting for it. Nothing is started when no regular file is there. The new process's id, else 0.
pid_t StartHidden(const std::string& path);

// Whether a manager runs that serves this process's runtime folder: one of this user's, started with
// an environment that gives it the same runtime folder. Another user's manager, or this user's in
// another session's runtime folder, serves other programs.
bool ManagerServesThisRuntime(const std::string& procRoot = "/proc");

}  // namespace qx::monitor

class CManagerLauncher : public CUSBManagerA {
 public:
  // procRoot: where the running processes are looked up.
  explicit CManagerLauncher(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}
  void OnDeviceArrival(UsbEvtInfoA info) override;
  // The process started by the last arrival that started one, 0 before.
  pid_t LastStarted() const { return lastStarted_; }

 private:
  std::string procRoot_;
  pid_t lastStarted_ = 0;
};
