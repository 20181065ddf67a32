// The doctor's checks of the programs that must run for the user: the manager, answering, and the
// monitor.
#include "records/record_layout.h"
#include "client/connection.h"
#include "monitor/manager_launcher.h"
#include "monitor/monitor_wnd.h"
#include "platform/msgbus.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tools/qxukey/doctor_checks.h"

namespace qxcli::doctor {
namespace {

constexpr const char* kMonitorName = "QXUKeyMonitor";

std::string Pids(const std::vector<pid_t>& pids) {
  std::string s;
  for (pid_t p : pids) s += (s.empty() ? "" : ", ") + std::to_string(p);
  return s;
}

}  // namespace

Finding CheckManager(const Who& who, int timeoutMs, const std::string& procRoot) {
  Finding f;
  f.check = "manager";
  const std::vector<pid_t> pids = qx::process::ProcessesOf(qx::monitor::kManagerName, who.uid, procRoot);
  f.facts["pids"] = pids;
  std::string error;
  qx::client::CallResult result = qx::client::CallResult::kFailed;
  qx::client::Answer answer;
  if (auto conn = qx::client::Connection::Open(qx::client::Connection::DefaultSession(), &error)) {
    qx::client::Request hello(qx::rec::kHello);
    result = conn->Call(hello, answer, timeoutMs);
  }
  // Any answer will do: without a key listed the manager answers with "no key".
  const bool answered = result == qx::client::CallResult::kAnswered;
  f.facts["answers_hello"] = answered;
  if (answered) {
    f.facts["answering_pid"] = answer.senderPid;
    f.facts["keys_listed"] = answer.dispatchResult != qx::rec::kDispatchNoKey;
    f.detail = "pid " + std::to_string(answer.senderPid) + " answers hello" +
               (answer.dispatchResult == qx::rec::kDispatchNoKey ? ", no key listed" : "");
    // Managers of this user for other runtime folders (another session, another XDG_RUNTIME_DIR).
    std::vector<pid_t> others;
    for (pid_t p : pids)
      if (p != answer.senderPid) others.push_back(p);
    if (!others.empty()) f.detail += "; others of this user, not serving this session: pid " + Pids(others);
    return f;
  }
  f.verdict = Verdict::kFix;
  if (pids.empty()) {
    f.detail = "not running for this user";
    f.fix = "plug the key in (QXUKeyMonitor then starts it) or start `QXUKeyManager -Hide`";
  } else if (result == qx::client::CallResult::kNoManager) {
    f.detail = "none serves this session's runtime folder " + qx::RuntimeDirPath() + "; this user's pid " + Pids(pids) +
               " serve other sessions";
    f.fix = "start `QXUKeyManager -Hide` in this desktop session (the same XDG_RUNTIME_DIR as the programs that use "
            "the key)";
  } else {
    f.detail = "runs (pid " + Pids(pids) + ") but does not answer hello: " + qx::client::CallResultText(result);
    f.fix = "end it and start `QXUKeyManager -Hide` again";
  }
  return f;
}

Finding CheckMonitor(const Who& who, const std::string& procRoot) {
  Finding f;
  f.check = "monitor";
  const std::vector<pid_t> pids = qx::process::ProcessesOf(kMonitorName, who.uid, procRoot);
  const bool window = !qx::msgbus::FindWindow("", CUSBMonitorWndA::kWindowText).empty();
  f.facts["pids"] = pids;
  f.facts["window"] = window;
  if (!pids.empty() && window) {
    f.detail = "runs (pid " + Pids(pids) + ")";
  } else if (!pids.empty()) {
    f.verdict = Verdict::kFix;
    f.detail = "runs (pid " + Pids(pids) + ") for another runtime folder than this command's";
    f.fix = "start it from the desktop session (its autostart entry qxukey-monitor.desktop does)";
  } else {
    f.verdict = Verdict::kFix;
    f.detail = "not running for this user: a key plugged in does not start the manager";
    f.fix = "start `QXUKeyMonitor` (it starts at login from its autostart entry qxukey-monitor.desktop)";
  }
  return f;
}

}  // namespace qxcli::doctor
