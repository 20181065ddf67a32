#include "broker/single_instance.h"

#include <strings.h>

#include <cstdio>

#include "platform/msgbus.h"
#include "support/settings.h"
#include "support/trace.h"

namespace qx {

std::string CommandLineTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail.push_back(' ');
    tail += argv[i];
  }
  size_t start = tail.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : tail.substr(start);
}

bool IsHideStart(const std::string& tail) { return strcasecmp(tail.c_str(), "-Hide") == 0; }

std::string MainWindowTitle(const ManagerSettings& settings) {
  std::string title = kMainWindowTitle;
  if (!settings.version.empty()) title += " " + settings.version;
  return title;
}

SingleInstance::Outcome SingleInstance::Acquire(const std::string& tail, const std::string& mainWindowTitle) {
  bool existed = false;
  std::string error;
  marker_ = NamedMutex::Create(kInstanceMutexName, &existed, &error);
  if (!marker_) {
    TraceLine(kTraceWarning, "single-instance marker not created: %s", error.c_str());
    return Outcome::kFirst;
  }
  if (!existed) return Outcome::kFirst;
  marker_.reset();
  if (IsHideStart(tail)) return Outcome::kOtherRunsQuiet;
  msgbus::WindowRef running = msgbus::FindWindow("", mainWindowTitle);
  if (!running.empty()) msgbus::PostMessage(running, kShowMainWindowMessage, 0, 0);
  return Outcome::kOtherAsked;
}

std::unique_ptr<NamedMutex> TakeHeartbeat() {
  std::string error;
  std::unique_ptr<NamedMutex> m = NamedMutex::Create(kHeartbeatMutexName, nullptr, &error);
  if (!m) {
    TraceLine(kTraceWarning, "heartbeat mutex not created: %s", error.c_str());
    return nullptr;
  }
  NamedMutex::WaitResult r = m->Lock();
  if (r != NamedMutex::WaitResult::kAcquired && r != NamedMutex::WaitResult::kAbandoned) return nullptr;
  return m;
}

bool CheckStartFiles() {
  std::string error;
  if (!CheckManagerSettings(error)) {
    std::fprintf(stderr, "QXUKeyManager: settings: %s; defaults are used for what cannot be read\n", error.c_str());
    TraceLine(kTraceWarning, "settings: %s", error.c_str());
  }
  error.clear();
  if (ProcessKeySettings(&error) == nullptr) {
    std::fprintf(stderr, "QXUKeyManager: key settings: %s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace qx
