// QXUKeyManager: the only program that talks to the keys; serves the key requests of the user's
// other programs. This start runs without windows: questions to the customer get the safe answer.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/start_args.h"
#include "broker/manager_core.h"
#include "broker/single_instance.h"
#include "platform/msgbus.h"
#include "presence/headless_presence.h"
#include "support/hid_settings.h"
#include "support/settings.h"
#include "support/thread_rules.h"
#include "support/trace.h"

namespace {

qx::CManagerCore* g_core = nullptr;

void OnStopSignal(int) {
  if (g_core != nullptr) g_core->Stop();
}

void Usage() {
  std::fputs(
      "Usage: QXUKeyManager [-Hide]\n"
      "\n"
      "Serves the requests of the user's programs to the bank's USB keys that are plugged in.\n"
      "Only one manager runs per user: a second start without arguments asks the running one to\n"
      "show its window and ends; a second start with -Hide (the whole command line, any letter case)\n"
      "ends at once.\n"
      "\n"
      "  -Hide    start without showing the main window\n"
      "  --help   this text, wherever it stands (-h too); nothing else is done\n"
      "\n",
      stdout);
  qx::PrintSettingsHelp();
  std::fputs(
      "Environment: QXUKEY_RUNTIME_DIR, QXUKEY_DATA_DIR, QXUKEY_CONFIG, QXUKEY_KEYS,\n"
      "QXUKEY_VIRTUAL_KEYS=1 (accept the emulator's keys).\n"
      "Ends on SIGTERM or SIGINT.\n",
      stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const qx::StartArgs args = qx::ParseStartArgs(argc, argv);
  if (args.kind == qx::StartArgs::Kind::kHelp) {
    Usage();
    return 0;
  }
  if (args.kind == qx::StartArgs::Kind::kFault) {
    std::fprintf(stderr, "QXUKeyManager: %s\nTry QXUKeyManager --help.\n", args.error.c_str());
    return 2;
  }
  const std::string& tail = args.tail;
  const qx::ManagerSettings settings = qx::LoadManagerSettings();
  qx::ConnectHidToSettings();
  const std::string title = qx::MainWindowTitle(settings);

  qx::SingleInstance instance;
  if (instance.Acquire(tail, title) != qx::SingleInstance::Outcome::kFirst) return 0;
  std::unique_ptr<qx::NamedMutex> heartbeat = qx::TakeHeartbeat();
  if (!qx::CheckStartFiles()) return 1;

  // The event loop stands in for the window thread: it never waits for a key.
  qx::threads::MarkWindowThread();
  qx::CManagerCore core;
  g_core = &core;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  std::unique_ptr<qx::msgbus::Window> mainWindow = qx::msgbus::Window::Register(title, "", &error);
  if (mainWindow) {
    qx::msgbus::Window* w = mainWindow.get();
    core.Watch(w->fd(), [w] {
      qx::msgbus::Message m;
      // Without windows there is nothing to show; the request is taken off the queue all the same.
      while (w->Receive(m, 0)) {
        if (m.id == qx::kShowMainWindowMessage) qx::TraceLine(qx::kTraceInfo, "asked to show the main window");
      }
    });
  } else {
    qx::TraceLine(qx::kTraceWarning, "main window not registered: %s", error.c_str());
  }
  if (!core.StartMessageWindow(&error)) {
    std::fprintf(stderr, "QXUKeyManager: the request window could not be created: %s\n", error.c_str());
    g_core = nullptr;
    return 1;
  }
  // The keys coming and going; the last key gone ends the loop.
  qx::CHeadlessPresence presence(core, settings);
  presence.Start();
  int rc = core.Run();
  // No event is served from here on: the end may wait for the keys as it always did.
  qx::threads::ClearWindowThread();
  g_core = nullptr;
  if (!presence.Finish()) {
    // A PIN change still waits at a key's keypad, or a key's step for its card mutex; like every
    // other thread it ends with the process.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}
