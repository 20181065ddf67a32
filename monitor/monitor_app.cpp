#include "monitor/monitor_app.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "monitor/manager_launcher.h"
#include "monitor/monitor_wnd.h"
#include "platform/msgbus.h"
#include "platform/named_mutex.h"
#include "support/trace.h"

namespace qx::monitor {
namespace {

// Only the key's HID interfaces matter here; the virtual bus carries keys as well.
class HidMonitorWnd : public CUSBMonitorWndA {
 protected:
  std::unique_ptr<qx::devnotify::Source> OpenSource() override {
    std::string error;
    auto s = qx::devnotify::Source::Start(qx::devnotify::Source::Options{}, &error);
    if (!error.empty()) qx::TraceLine(qx::kTraceWarning, "QXUKeyMonitor: %s", error.c_str());
    return s;
  }
};

void ReapChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

int RunMonitor() {
  bool existed = false;
  std::string error;
  // Held until the process ends. When it cannot be made at all the monitor runs anyway.
  std::unique_ptr<NamedMutex> single = NamedMutex::Create(kSingleInstanceMutex, &existed, &error);
  if (single && existed) return 0;
  if (!single) qx::TraceLine(qx::kTraceWarning, "QXUKeyMonitor: %s", error.c_str());

  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGHUP);
  sigaddset(&waited, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  int sigFd = ::signalfd(-1, &waited, SFD_CLOEXEC | SFD_NONBLOCK);

  // Listening starts first: once the window can be found, no key is missed.
  HidMonitorWnd wnd;
  CManagerLauncher launcher;
  wnd.Create();
  std::unique_ptr<msgbus::Window> endpoint = msgbus::Window::Register(CUSBMonitorWndA::kWindowText, "", &error);
  if (!endpoint) qx::TraceLine(qx::kTraceWarning, "QXUKeyMonitor: %s", error.c_str());
  wnd.RegisterHandler(&launcher);

  for (;;) {
    std::vector<pollfd> fds;
    if (sigFd >= 0) fds.push_back({sigFd, POLLIN, 0});
    if (endpoint) fds.push_back({endpoint->fd(), POLLIN, 0});
    for (int fd : wnd.Fds()) fds.push_back({fd, POLLIN, 0});
    if (!wnd.IsCreated()) wnd.RegisterHandler(&launcher);
    int r = ::poll(fds.data(), fds.size(), wnd.IsCreated() ? -1 : 5000);
    if (r < 0 && errno != EINTR) break;
    if (sigFd >= 0) {
      signalfd_siginfo si;
      bool stop = false;
      while (::read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo != SIGCHLD) stop = true;
      }
      ReapChildren();
      if (stop) break;
    }
    if (endpoint) {
      // Nothing is addressed to the monitor; messages are taken only so that they do not pile up.
      msgbus::Message m;
      while (endpoint->Receive(m, 0)) {
      }
    }
    wnd.DispatchPending();
  }
  if (sigFd >= 0) ::close(sigFd);
  return 0;
}

}  // namespace qx::monitor
