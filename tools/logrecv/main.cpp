// qxukey-logrecv: receives the trace lines of the user's QXUKey programs and prints them.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/msgbus.h"
#include "platform/named_mutex.h"
#include "support/command_line.h"

namespace {

constexpr char kReceiverMarker[] = "QXUKEY_LOGRECV_RUNNING";

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Usage(FILE* out) {
  std::fputs(
      "usage: qxukey-logrecv [--help]\n"
      "\n"
      "Opens the log-receiving window \"QXXLOG_RECV_WND\" and prints every trace line that the\n"
      "user's QXUKey programs send to it on standard output, one line each, as it arrives.\n"
      "Programs look for the window when they start: start qxukey-logrecv first.\n"
      "Ends on Ctrl-C or SIGTERM.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  const qx::CommandLine line = qx::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), {});
  if (line.help) {
    Usage(stdout);
    return 0;
  }
  if (!line.error.empty() || !line.positional.empty()) {
    std::fprintf(stderr, "qxukey-logrecv: %s\n",
                 (!line.error.empty() ? line.error : "unexpected argument " + line.positional.front()).c_str());
    Usage(stderr);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Programs send each trace line to one receiving window, so a second receiver would see nothing.
  // The marker is held for the life of the process and goes with it however it ends.
  std::string error;
  bool another = false;
  auto marker = qx::NamedMutex::Create(kReceiverMarker, &another, &error);
  if (!marker) {
    std::fprintf(stderr, "qxukey-logrecv: %s\n", error.c_str());
    return 1;
  }
  if (another) {
    std::fprintf(stderr,
                 "qxukey-logrecv: another qxukey-logrecv is already receiving the trace lines; only one can, "
                 "so read them there (or end it first)\n");
    return 1;
  }
  auto window = qx::msgbus::Window::Register("QXXLOG_RECV_WND", "", &error);
  if (!window) {
    std::fprintf(stderr, "qxukey-logrecv: cannot open the receiving window: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "qxukey-logrecv: waiting for trace lines\n");
  while (!g_stop) {
    qx::msgbus::Message m;
    if (!window->Receive(m, 200)) continue;
    if (m.id != qx::msgbus::kWmCopyData || m.data.empty()) continue;
    // The record is the line with its NUL; anything after a NUL is not part of the text.
    const char* text = reinterpret_cast<const char*>(m.data.data());
    size_t len = strnlen(text, m.data.size());
    std::fwrite(text, 1, len, stdout);
    if (len == 0 || text[len - 1] != '\n') std::fputc('\n', stdout);
    if (std::fflush(stdout) != 0) break;
  }
  return 0;
}
