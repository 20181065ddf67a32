// QXUKeyMonitor: starts the manager hidden when a key is plugged in and no manager runs.
#include <cstdio>
#include <string>
#include <vector>

#include "monitor/monitor_app.h"
#include "support/command_line.h"

int main(int argc, char** argv) {
  // The monitor takes no options; other words are not read.
  const qx::CommandLine line = qx::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), {});
  if (line.help) {
    std::printf(
        "Usage: QXUKeyMonitor\n"
        "Waits for the bank's USB key to be plugged in and then starts QXUKeyManager -Hide from\n"
        "this program's folder, unless a QXUKeyManager already runs. Runs once per user session;\n"
        "a second start ends at once. Stops on SIGTERM or SIGINT.\n");
    return 0;
  }
  if (!line.error.empty()) {
    std::fprintf(stderr, "QXUKeyMonitor: %s\nTry QXUKeyMonitor --help.\n", line.error.c_str());
    return 2;
  }
  return qx::monitor::RunMonitor();
}
