// QXUKeyMonitor: starts the manager hidden when a key is plugged in and no manager runs.
#include <cstdio>
#include <cstring>

#include "monitor/monitor_app.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: QXUKeyMonitor\n"
          "Waits for the bank's USB key to be plugged in and then starts QXUKeyManager -Hide from\n"
          "this program's folder, unless a QXUKeyManager already runs. Runs once per user session;\n"
          "a second start ends at once. Stops on SIGTERM or SIGINT.\n");
      return 0;
    }
  }
  return qx::monitor::RunMonitor();
}
