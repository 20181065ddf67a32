#pragma once
// One manager per user: the single-instance marker, the heartbeat, and what a second start does.
#include <memory>
#include <string>

#include "platform/named_mutex.h"
#include "support/settings.h"

namespace qx {

inline constexpr char kInstanceMutexName[] = "TAVO_QXUKEYMANAGER_IFEXSIT";
inline constexpr char kHeartbeatMutexName[] = "TAVO_QXUKEYMANAGER_HEARTBEAT_MUTEX";
inline constexpr char kMainWindowTitle[] = "泰沃银行USB KEY用户管理工具";
// Posted to the running manager's main window: show yourself.
inline constexpr uint32_t kShowMainWindowMessage = 0x0400 + 6;

// The command-line tail: the arguments after the program name as one text, leading blanks dropped.
std::string CommandLineTail(int argc, const char* const* argv);
// A hidden start: the whole tail is "-Hide" in any letter case, nothing before or after it.
bool IsHideStart(const std::string& tail);
// The main window's title, with the settings' version when there is one.
std::string MainWindowTitle(const ManagerSettings& settings);

class SingleInstance {
 public:
  enum class Outcome {
    kFirst,           // no other manager runs; this one holds the marker
    kOtherRunsQuiet,  // another runs and this start was hidden: nothing sent
    kOtherAsked,      // another runs: its main window was asked to show itself (if it was found)
  };
  // Takes the marker, or does what a second start does. A marker that cannot be created at all lets
  // the start go on as the first.
  Outcome Acquire(const std::string& tail, const std::string& mainWindowTitle);

 private:
  std::unique_ptr<NamedMutex> marker_;
};

// The heartbeat, owned by the thread that takes it for the life of the process; nullptr when the
// mutex cannot be created (the start goes on without it).
std::unique_ptr<NamedMutex> TakeHeartbeat();

// Names on standard error the settings files the manager starts with when they are damaged. A
// damaged settings file is read for what it holds, with defaults for the rest; without the key
// settings no key can be authenticated nor a PIN block read, so false ends the start.
bool CheckStartFiles();

}  // namespace qx
