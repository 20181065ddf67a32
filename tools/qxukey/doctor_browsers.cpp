// The doctor's checks of the browsers: whether Chromium and Firefox ESR will load the key's module.
#include <unistd.h>

#include "browsers/firefox_policy.h"
#include "browsers/module_path.h"
#include "browsers/nss_module_db.h"
#include "tools/qxukey/doctor_checks.h"

namespace qxcli::doctor {
namespace {

namespace br = qx::browsers;

nlohmann::json OrNull(const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); }

const char* kRegister = "start QXUKeyManager (it registers the module at every start) or run `qxukey browsers --register`";

}  // namespace

Finding CheckChromium(const std::string& dbDir, const std::string& modulePath, const std::string& chromium) {
  Finding f;
  f.check = "Chromium";
  f.facts["installed"] = OrNull(chromium);
  f.facts["database"] = "sql:" + dbDir;
  f.facts["module"] = modulePath;
  const br::NssState state = br::ReadModuleState(dbDir, modulePath);
  nlohmann::json entries = nlohmann::json::array();
  for (const br::NssModuleEntry& e : state.ours)
    entries.push_back({{"name", e.name}, {"library", e.library}, {"loads", e.loads}});
  f.facts["entries"] = entries;
  f.facts["registered"] = state.registered;
  const std::string where = "sql:" + dbDir;
  const std::string notInstalled = chromium.empty() ? "; Chromium is not installed" : "";
  if (!state.ok) {
    f.verdict = Verdict::kFix;
    f.detail = state.error;
    f.fix = "make " + dbDir + " this user's (mode 0700), then " + kRegister;
    return f;
  }
  if (state.registered && ::access(modulePath.c_str(), R_OK) != 0) {
    f.verdict = Verdict::kFix;
    f.detail = where + " names " + modulePath + ", which is not there";
    f.fix = "install the module again (it comes with QXUKey)";
    return f;
  }
  if (state.registered) {
    f.detail = "module " + std::string(br::kModuleName) + " in " + where + " (" + modulePath + ")" + notInstalled;
    return f;
  }
  f.verdict = chromium.empty() ? Verdict::kAbsent : Verdict::kFix;
  if (!state.database) f.detail = "no NSS database in " + dbDir;
  else if (state.ours.empty()) f.detail = where + " holds no module " + br::kModuleName;
  else f.detail = where + " names " + state.ours.front().library + " for the module, not " + modulePath;
  f.detail += notInstalled;
  if (f.verdict == Verdict::kFix) f.fix = kRegister;
  return f;
}

Finding CheckFirefox(const std::string& systemPolicy, const std::string& distributionPolicy,
                     const std::string& modulePath, const std::string& firefox) {
  Finding f;
  f.check = "Firefox";
  f.facts["installed"] = OrNull(firefox);
  f.facts["module"] = modulePath;
  const br::FirefoxPolicyState p = br::ReadFirefoxPolicy(systemPolicy, distributionPolicy);
  f.facts["policy"] = p.present ? nlohmann::json(p.path) : nlohmann::json(nullptr);
  f.facts["administrators_policy"] = p.systemFile;
  f.facts["library"] = OrNull(p.library);
  f.facts["registered"] = p.NamesModule(modulePath);
  const std::string notInstalled = firefox.empty() ? "; Firefox ESR is not installed" : "";
  const std::string entry = "\"SecurityDevices\": {\"Add\": {\"" + std::string(br::kModuleName) + "\": \"" + modulePath + "\"}}";
  if (p.NamesModule(modulePath)) {
    f.detail = "the policy " + p.path + " adds the module (" + modulePath + ")" + notInstalled;
    return f;
  }
  f.verdict = Verdict::kFix;
  if (!p.error.empty()) {
    f.detail = p.error;
    f.fix = "correct " + p.path + " (Firefox ignores a policy file it cannot read)";
  } else if (p.parse == br::PolicyParse::kEntry) {
    f.detail = "the policy " + p.path + " adds " + p.library + ", not " + modulePath;
    f.fix = p.systemFile ? "set " + entry + " in " + p.path : "install QXUKey's package again (its policy names the installed module)";
  } else if (p.systemFile) {
    f.detail = "the administrator's policy " + p.path + ", which Firefox reads in place of " + distributionPolicy +
               ", adds no module " + br::kModuleName;
    f.fix = "add " + entry + " to its \"policies\"";
  } else {
    f.detail = p.present ? "the policy " + p.path + " adds no module " + br::kModuleName
                         : "no policy adds the module (" + distributionPolicy + " is not there)";
    f.fix = "install QXUKey's package (it puts its policy in " + distributionPolicy + ")";
  }
  if (firefox.empty()) {
    f.verdict = Verdict::kAbsent;
    f.detail += notInstalled;
    f.fix.clear();
  }
  return f;
}

}  // namespace qxcli::doctor
