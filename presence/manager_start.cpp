#include "presence/manager_start.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "browsers/user_registration.h"
#include "support/hid_settings.h"
#include "support/trace.h"

namespace qx {
namespace {

// The write end of the running manager's stop pipe: a signal handler can only write.
std::atomic<int> g_stopWriteFd{-1};

void OnStopSignal(int) {
  const int fd = g_stopWriteFd.load();
  if (fd < 0) return;
  const char c = 1;
  ssize_t r = ::write(fd, &c, 1);
  (void)r;
}

}  // namespace

void ListenThenScan(CUSBMonitorWnd& monitor, CKeyPresence& presence,
                    const std::function<void(int fd, std::function<void()> onReadable)>& watch) {
  monitor.Create();
  presence.InitialScan();
  monitor.RegisterHandler(&presence);
  for (int fd : monitor.Fds()) watch(fd, [&monitor] { monitor.DispatchPending(); });
}

void CRunningManager::Watch(int fd, std::function<void()> onReadable) {
  shell_.Watch(fd, std::move(onReadable));
  watched_.push_back(fd);
}

bool CRunningManager::EndRequests(const std::function<void()>& serve) {
  return core_->EndRequests(std::chrono::seconds(5), serve);
}

CRunningManager::~CRunningManager() {
  for (int fd : watched_) shell_.Unwatch(fd);
  if (face_) monitor_.UnregisterHandler(&face_->Presence());
  face_.reset();
  if (stopPipe_[0] >= 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    g_stopWriteFd.store(-1);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }
}

ManagerStart StartManager(int argc, char** argv, IManagerShell& shell) {
  const StartArgs args = ParseStartArgs(argc, argv);
  if (args.kind == StartArgs::Kind::kHelp) {
    shell.PrintUsage();
    return {0, nullptr};
  }
  if (args.kind == StartArgs::Kind::kFault) {
    std::fprintf(stderr, "QXUKeyManager: %s\nTry QXUKeyManager --help.\n", args.error.c_str());
    return {2, nullptr};
  }
  std::unique_ptr<CRunningManager> m(new CRunningManager(shell));
  m->settings_ = LoadManagerSettings();
  ConnectHidToSettings();
  const std::string title = MainWindowTitle(m->settings_);

  if (m->instance_.Acquire(args.tail, title) != SingleInstance::Outcome::kFirst) return {0, nullptr};
  m->heartbeat_ = TakeHeartbeat();
  if (!shell.Prepare(CheckStartFiles())) return {1, nullptr};
  signal(SIGPIPE, SIG_IGN);
  // Beside the start and the first scan: the database may be busy with a browser.
  m->browsers_.Post([] { browsers::RegisterForThisUser(); });

  m->core_ = std::make_unique<CManagerCore>();
  m->face_ = shell.Build({*m->core_, args, m->settings_, m->monitor_});
  if (!m->face_) return {1, nullptr};
  IManagerFace& face = *m->face_;

  // The stop signals end the program as the tray's exit does.
  if (::pipe2(m->stopPipe_, O_CLOEXEC) == 0) {
    const int readFd = m->stopPipe_[0];
    m->Watch(readFd, [readFd, &face] {
      char c;
      ssize_t r = ::read(readFd, &c, 1);
      (void)r;
      face.Quit();
    });
    g_stopWriteFd.store(m->stopPipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  } else {
    m->stopPipe_[0] = m->stopPipe_[1] = -1;
  }

  // A second start asks the main window to show itself.
  std::string error;
  m->mainWindow_ = msgbus::Window::Register(title, "", &error);
  if (m->mainWindow_) {
    msgbus::Window* w = m->mainWindow_.get();
    m->Watch(w->fd(), [w, &face] {
      msgbus::Message msg;
      while (w->Receive(msg, 0))
        if (msg.id == kShowMainWindowMessage) face.ShowMainWindow();
    });
  } else {
    TraceLine(kTraceWarning, "main window not registered: %s", error.c_str());
  }
  if (!m->core_->StartMessageWindow(&error)) {
    std::fprintf(stderr, "QXUKeyManager: the request window could not be created: %s\n", error.c_str());
    return {1, nullptr};
  }

  CRunningManager* running = m.get();
  ListenThenScan(m->monitor_, face.Presence(),
                 [running](int fd, std::function<void()> onReadable) { running->Watch(fd, std::move(onReadable)); });
  return {0, std::move(m)};
}

}  // namespace qx
