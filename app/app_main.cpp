#include "app/app_main.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QFontDatabase>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/manager_dlg.h"
#include "app/qt_ui.h"
#include "app/start_args.h"
#include "app/start_faults.h"
#include "app/test_control.h"
#include "app/translations.h"
#include "broker/manager_core.h"
#include "broker/single_instance.h"
#include "platform/msgbus.h"
#include "presence/store_cert_hooks.h"
#include "support/hid_settings.h"
#include "support/settings.h"
#include "support/thread_rules.h"
#include "support/trace.h"

// The resource's registration function must be declared outside any namespace.
static void InitArtResource() { Q_INIT_RESOURCE(art); }

namespace qx::app {
namespace {

int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char c = 1;
  ssize_t r = ::write(g_stopPipe[1], &c, 1);
  (void)r;
}

void Usage() {
  std::fputs(
      "Usage: QXUKeyManager [-Hide]\n"
      "\n"
      "The bank's USB key manager: shows the keys that are plugged in and their certificates, serves\n"
      "the requests of the user's programs to the keys, and sits in the tray.\n"
      "Only one manager runs per user: a second start without arguments asks the running one to\n"
      "show its window and ends; a second start with -Hide (the whole command line, any letter case)\n"
      "ends at once.\n"
      "\n"
      "  -Hide    start without showing the main window (the tray icon only)\n"
      "  --help   this text, wherever it stands (-h too); nothing else is done\n"
      "\n",
      stdout);
  PrintSettingsHelp();
  std::fputs(
      "Environment: QXUKEY_RUNTIME_DIR, QXUKEY_DATA_DIR, QXUKEY_CONFIG, QXUKEY_KEYS,\n"
      "QXUKEY_VIRTUAL_KEYS=1 (accept the emulator's keys), QXUKEY_NO_DIALOGS=1 (every question\n"
      "is cancelled at once); QT_QPA_PLATFORM=offscreen runs it without a display, where every\n"
      "question is cancelled at once too. The windows are in Chinese when the locale (LANGUAGE,\n"
      "LC_ALL, LC_MESSAGES, LANG) asks for Chinese, in English otherwise.\n"
      "Ends on SIGTERM or SIGINT.\n",
      stdout);
}

}  // namespace

void InitAppResources() {
  static const bool once = [] {
    InitArtResource();
    return true;
  }();
  (void)once;
}

void UseCjkFont() {
  for (const char* family : {"WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Noto Sans CJK SC"}) {
    if (QFontDatabase::hasFamily(QString::fromLatin1(family))) {
      QFont f(QString::fromLatin1(family));
      f.setPointSize(9);
      QApplication::setFont(f);
      return;
    }
  }
}

int RunManager(int argc, char** argv) {
  const StartArgs args = ParseStartArgs(argc, argv);
  if (args.kind == StartArgs::Kind::kHelp) {
    Usage();
    return 0;
  }
  if (args.kind == StartArgs::Kind::kFault) {
    std::fprintf(stderr, "QXUKeyManager: %s\nTry QXUKeyManager --help.\n", args.error.c_str());
    return 2;
  }
  const std::string& tail = args.tail;
  const ManagerSettings settings = LoadManagerSettings();
  ConnectHidToSettings();
  const std::string title = MainWindowTitle(settings);

  SingleInstance instance;
  if (instance.Acquire(tail, title) != SingleInstance::Outcome::kFirst) return 0;
  std::unique_ptr<NamedMutex> heartbeat = TakeHeartbeat();
  const bool startable = CheckStartFiles();

  QApplication app(argc, argv);
  threads::MarkWindowThread();
  InitAppResources();
  InstallTranslators(app, QLocale::system());
  QApplication::setQuitOnLastWindowClosed(false);
  UseCjkFont();
  if (!startable) {
    std::string error;
    ProcessKeySettings(&error);
    ShowStartFailure(error);
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  CManagerCore core;
  QXUKeyManagerDlg dlg(core.Keys(), settings);
  QtUi ui(&dlg);
  SetUi(&ui);
  // A new container deletes the certificates of the containers it replaces from the stores.
  CStoreCertHooks certHooks(dlg.Presence().Certificates());
  SetCertHooks(&certHooks);
  QObject::connect(&dlg, &QXUKeyManagerDlg::EndRequested, &app, [] { QCoreApplication::exit(0); },
                   Qt::QueuedConnection);
  dlg.Initialise(args.kind == StartArgs::Kind::kHidden);
  // Told once the manager serves, so that the message keeps nothing waiting.
  const std::vector<SettingsFault> faults = ManagerSettingsFaults();
  if (!faults.empty()) QTimer::singleShot(0, &dlg, [faults] { ShowSettingsFaults(faults); });
  if (StartTestControl(dlg)) TraceLine(kTraceInfo, "windows driven by a test");

  // The stop signals end the program as the tray's exit does.
  std::unique_ptr<QSocketNotifier> stopNotifier;
  if (::pipe(g_stopPipe) == 0) {
    stopNotifier = std::make_unique<QSocketNotifier>(g_stopPipe[0], QSocketNotifier::Read);
    QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &dlg, [&dlg] {
      char c;
      ssize_t r = ::read(g_stopPipe[0], &c, 1);
      (void)r;
      dlg.Quit();
    });
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }

  // A second start asks this window to show itself.
  std::string error;
  std::unique_ptr<msgbus::Window> mainWindow = msgbus::Window::Register(title, "", &error);
  std::unique_ptr<QSocketNotifier> mainNotifier;
  if (mainWindow) {
    mainNotifier = std::make_unique<QSocketNotifier>(mainWindow->fd(), QSocketNotifier::Read);
    msgbus::Window* w = mainWindow.get();
    QObject::connect(mainNotifier.get(), &QSocketNotifier::activated, &dlg, [w, &dlg] {
      msgbus::Message m;
      while (w->Receive(m, 0))
        if (m.id == kShowMainWindowMessage) dlg.ShowWindow();
    });
  } else {
    TraceLine(kTraceWarning, "main window not registered: %s", error.c_str());
  }
  if (!core.StartMessageWindow(&error)) {
    std::fprintf(stderr, "QXUKeyManager: the request window could not be created: %s\n", error.c_str());
    SetCertHooks(nullptr);
    SetUi(nullptr);
    return 1;
  }

  // Listening starts before the scan, so that a key plugged in meanwhile is still reported.
  CUSBMonitorWnd& monitor = CUSBMonitorWnd::Instance();
  monitor.Create();
  dlg.InitialScan();
  monitor.RegisterHandler(&dlg.Presence());
  std::vector<std::unique_ptr<QSocketNotifier>> deviceNotifiers;
  for (int fd : monitor.Fds()) {
    deviceNotifiers.push_back(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read));
    QObject::connect(deviceNotifiers.back().get(), &QSocketNotifier::activated, &dlg,
                     [&monitor] { monitor.DispatchPending(); });
  }

  const int rc = app.exec();
  if (dlg.WorkersRunning()) {
    // A PIN change still waits for the customer at the key, or a key's step waits for its card
    // mutex; like every other thread it ends with the process (the certificates are already gone
    // from the stores).
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  // No window is served from here on: the end may wait for the keys as it always did, and the
  // teardowns handed over before finish first.
  threads::ClearWindowThread();
  CKeyContext::WaitForTeardowns();
  SetCertHooks(nullptr);
  SetUi(nullptr);
  return rc;
}

}  // namespace qx::app
