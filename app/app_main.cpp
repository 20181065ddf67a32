#include "app/app_main.h"

#include <QApplication>
#include <QEventLoop>
#include <QFontDatabase>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "app/manager_dlg.h"
#include "app/qt_ui.h"
#include "app/start_faults.h"
#include "app/test_control.h"
#include "app/translations.h"
#include "presence/manager_start.h"
#include "presence/store_cert_hooks.h"
#include "support/settings.h"
#include "support/thread_rules.h"
#include "support/trace.h"

// The resource's registration function must be declared outside any namespace.
static void InitArtResource() { Q_INIT_RESOURCE(art); }

namespace qx::app {
namespace {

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

// The windows over the core, and the certificate hooks and user interface the key operations reach.
class QtFace : public IManagerFace {
 public:
  explicit QtFace(const IManagerShell::Parts& parts)
      : dlg_(parts.core.Keys(), parts.settings),
        ui_(&dlg_),
        certHooks_(dlg_.Presence().Certificates()),
        uiIn_(parts.core.Services(), &ui_),
        // A new container deletes the certificates of the containers it replaces from the stores.
        certHooksIn_(parts.core.Services(), &certHooks_) {
    QObject::connect(&dlg_, &QXUKeyManagerDlg::EndRequested, qApp, [] { QCoreApplication::exit(0); },
                     Qt::QueuedConnection);
    dlg_.Initialise(parts.args.kind == StartArgs::Kind::kHidden);
    // Told once the manager serves, so that the message keeps nothing waiting.
    const std::vector<SettingsFault> faults = ManagerSettingsFaults();
    if (!faults.empty()) QTimer::singleShot(0, &dlg_, [faults] { ShowSettingsFaults(faults); });
    if (StartTestControl(dlg_)) TraceLine(kTraceInfo, "windows driven by a test");
  }

  CKeyPresence& Presence() override { return dlg_.Presence(); }
  void ShowMainWindow() override { dlg_.ShowWindow(); }
  void Quit() override { dlg_.Quit(); }
  QXUKeyManagerDlg& Dialog() { return dlg_; }

 private:
  QXUKeyManagerDlg dlg_;
  QtUi ui_;
  CStoreCertHooks certHooks_;
  ScopedUi uiIn_;
  ScopedCertHooks certHooksIn_;
};

class QtShell : public IManagerShell {
 public:
  QtShell(int& argc, char** argv) : argc_(argc), argv_(argv) {}

  void PrintUsage() override { Usage(); }

  bool Prepare(bool startable) override {
    app_ = std::make_unique<QApplication>(argc_, argv_);
    threads::MarkWindowThread();
    InitAppResources();
    InstallTranslators(*app_, QLocale::system());
    QApplication::setQuitOnLastWindowClosed(false);
    UseCjkFont();
    if (!startable) {
      std::string error;
      ProcessKeySettings(&error);
      ShowStartFailure(error);
      return false;
    }
    return true;
  }

  std::unique_ptr<IManagerFace> Build(const Parts& parts) override {
    auto face = std::make_unique<QtFace>(parts);
    face_ = face.get();
    return face;
  }

  void Watch(int fd, std::function<void()> onReadable) override {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                     [f = std::move(onReadable)] { f(); });
    notifiers_[fd] = std::move(notifier);
  }
  void Unwatch(int fd) override { notifiers_.erase(fd); }

  QtFace& Face() { return *face_; }

 private:
  int& argc_;
  char** argv_;
  std::unique_ptr<QApplication> app_;
  std::map<int, std::unique_ptr<QSocketNotifier>> notifiers_;
  QtFace* face_ = nullptr;
};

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
  QtShell shell(argc, argv);
  ManagerStart start = StartManager(argc, argv, shell);
  if (!start.running) return start.exitCode;

  const int rc = QApplication::exec();
  // Requests may wait at a keypad and reach the windows; they end before the windows go.
  const bool requestsEnded =
      start.running->EndRequests([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
  if (!requestsEnded || shell.Face().Dialog().WorkersRunning()) {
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
  return rc;
}

}  // namespace qx::app
