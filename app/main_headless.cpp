// QXUKeyManager: the only program that talks to the keys; serves the key requests of the user's
// other programs. This start runs without windows: questions to the customer get the safe answer.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "presence/headless_presence.h"
#include "presence/manager_start.h"
#include "support/settings.h"
#include "support/thread_rules.h"

namespace {

class HeadlessShell : public qx::IManagerShell {
 public:
  void PrintUsage() override {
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

  bool Prepare(bool startable) override {
    if (!startable) return false;
    // The event loop stands in for the window thread: it never waits for a key.
    qx::threads::MarkWindowThread();
    return true;
  }

  std::unique_ptr<qx::IManagerFace> Build(const Parts& parts) override {
    core_ = &parts.core;
    // The keys coming and going; the last key gone ends the loop.
    auto presence = std::make_unique<qx::CHeadlessPresence>(parts.core, parts.settings, parts.monitor);
    presence_ = presence.get();
    return presence;
  }

  void Watch(int fd, std::function<void()> onReadable) override { core_->Watch(fd, std::move(onReadable)); }
  void Unwatch(int fd) override { core_->Unwatch(fd); }

  qx::CHeadlessPresence& Presence() { return *presence_; }

 private:
  qx::CManagerCore* core_ = nullptr;
  qx::CHeadlessPresence* presence_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  HeadlessShell shell;
  qx::ManagerStart start = qx::StartManager(argc, argv, shell);
  if (!start.running) return start.exitCode;
  const int rc = start.running->Core().Run();
  qx::CManagerCore& core = start.running->Core();
  const bool requestsEnded = start.running->EndRequests([&core] { core.RunPending(); });
  // No event is served from here on: the end may wait for the keys as it always did.
  qx::threads::ClearWindowThread();
  if (!shell.Presence().Finish() || !requestsEnded) {
    // A PIN change still waits at a key's keypad, or a key's step for its card mutex; like every
    // other thread it ends with the process.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}
