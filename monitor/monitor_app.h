#pragma once

namespace qx::monitor {

inline constexpr const char* kSingleInstanceMutex = "QXUKEYMONITOR_IFEXSIT";

// The monitor's whole life: refuses to run twice, then waits for keys and starts the manager until
// SIGTERM or SIGINT. The process's exit code.
int RunMonitor();

}  // namespace qx::monitor
