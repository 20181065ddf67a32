#pragma once
// The manager's start, the same with windows and without: the command line, the settings, one
// manager per user, the heartbeat, the start files, the module's registration with the browsers (on
// a worker), the core with its request window, the stop signals, the main window's name on the bus,
// and the device monitor listening before the first scan. What a start differs in (its help text, its windows or their stand-in, its event loop) is
// its shell's.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/manager_core.h"
#include "broker/single_instance.h"
#include "broker/start_args.h"
#include "platform/msgbus.h"
#include "presence/key_presence.h"
#include "presence/serial_worker.h"
#include "presence/usb_monitor_wnd.h"
#include "support/settings.h"

namespace qx {

// What serves the keys to the customer once the core runs: the windows, or their stand-in. It is
// destroyed before the core whose key list it shows.
class IManagerFace {
 public:
  virtual ~IManagerFace() = default;
  // Hears of keys coming and going.
  virtual CKeyPresence& Presence() = 0;
  // A second start asked for the main window.
  virtual void ShowMainWindow() = 0;
  // SIGTERM or SIGINT: the end, as the tray's exit.
  virtual void Quit() = 0;
};

// What the parts started need of the program around them; it outlives the manager it started.
class IManagerShell {
 public:
  virtual ~IManagerShell() = default;
  // The --help text on standard output.
  virtual void PrintUsage() = 0;
  // Once this start is the user's one manager. startable false: the start files keep it from
  // serving. False ends the start with 1.
  virtual bool Prepare(bool startable) = 0;
  // What serves the keys over core; nullptr ends the start with 1.
  struct Parts {
    CManagerCore& core;
    const StartArgs& args;
    const ManagerSettings& settings;
    CUSBMonitorWnd& monitor;
  };
  virtual std::unique_ptr<IManagerFace> Build(const Parts& parts) = 0;
  // onReadable runs on the event loop's thread whenever fd is readable, until Unwatch.
  virtual void Watch(int fd, std::function<void()> onReadable) = 0;
  virtual void Unwatch(int fd) = 0;
};

struct ManagerStart;

// The manager started; destroying it ends what the start began, the face first.
class CRunningManager {
 public:
  CRunningManager(const CRunningManager&) = delete;
  CRunningManager& operator=(const CRunningManager&) = delete;
  ~CRunningManager();

  CManagerCore& Core() { return *core_; }
  IManagerFace& Face() { return *face_; }
  CUSBMonitorWnd& Monitor() { return monitor_; }
  const ManagerSettings& Settings() const { return settings_; }
  // Once the event loop has ended and before the face goes: every keypad wait ends and the requests
  // still running finish while serve runs the loop's thread's work. False when some still run after
  // a few seconds (waiting for a card mutex another process holds): the process must then end
  // without destroying what they reach.
  bool EndRequests(const std::function<void()>& serve);

 private:
  friend ManagerStart StartManager(int argc, char** argv, IManagerShell& shell);
  explicit CRunningManager(IManagerShell& shell) : shell_(shell) {}
  void Watch(int fd, std::function<void()> onReadable);

  IManagerShell& shell_;
  ManagerSettings settings_;
  SingleInstance instance_;
  std::unique_ptr<NamedMutex> heartbeat_;
  int stopPipe_[2] = {-1, -1};
  std::unique_ptr<CManagerCore> core_;
  CUSBMonitorWnd monitor_;
  std::unique_ptr<msgbus::Window> mainWindow_;
  std::unique_ptr<IManagerFace> face_;
  std::vector<int> watched_;
  // The module's registration with the browsers; gone first, while the core still answers the module.
  CSerialWorker browsers_;
};

struct ManagerStart {
  // Without a running manager, the program ends with exitCode (0: --help or a second start).
  int exitCode = 0;
  std::unique_ptr<CRunningManager> running;
};

ManagerStart StartManager(int argc, char** argv, IManagerShell& shell);

// Listening first: a key plugged in during the scan is reported once presence is listed, and served
// after the scan. watch has the event loop read the monitor's descriptors.
void ListenThenScan(CUSBMonitorWnd& monitor, CKeyPresence& presence,
                    const std::function<void(int fd, std::function<void()> onReadable)>& watch);

}  // namespace qx
