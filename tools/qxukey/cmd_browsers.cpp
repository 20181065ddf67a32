#include "tools/qxukey/cmd_browsers.h"

#include <cstdio>

#include "browsers/firefox_policy.h"
#include "browsers/installed_browsers.h"
#include "browsers/module_path.h"
#include "browsers/nss_module_db.h"

namespace qxcli {
namespace {

namespace br = qx::browsers;

const char* ChangeName(br::NssChange c) {
  switch (c) {
    case br::NssChange::kNone: return "none";
    case br::NssChange::kAdded: return "added";
    case br::NssChange::kCorrected: return "corrected";
    case br::NssChange::kRemoved: return "removed";
  }
  return "?";
}

struct Chromium {
  Output out;
  bool registered = false;
  bool failed = false;
};

Chromium ChromiumItem(const Options& o, const std::string& mode, const std::string& module) {
  const std::string db = br::ChromiumDatabaseDir();
  const std::string program = br::InstalledChromium();
  Chromium c{Output(o.json)};
  c.out.Text("browser", "chromium");
  c.out.Bool("installed", !program.empty());
  c.out.Text("where", "sql:" + db);
  std::string library, error;
  if (mode == "status") {
    const br::NssState s = br::ReadModuleState(db, module);
    c.failed = !s.ok;
    c.registered = s.registered;
    error = s.error;
    if (!s.ours.empty()) library = s.ours.front().library;
  } else {
    const br::NssOutcome r = mode == "register" ? br::RegisterModule(db, module) : br::UnregisterModule(db);
    c.failed = !r.ok;
    error = r.error;
    if (r.ok) {
      c.registered = mode == "register";
      library = c.registered ? module : "";
    } else if (!r.before.empty()) {
      library = r.before.front().library;
    }
    c.out.Text("change", r.ok ? ChangeName(r.change) : "failed");
  }
  c.out.Bool("registered", c.registered);
  c.out.Text("library", library);
  if (c.failed) c.out.Text("error", error);
  return c;
}

Output FirefoxItem(const Options& o, const std::string& mode, const std::string& module, bool& registered) {
  const br::FirefoxPolicyState p = br::ReadFirefoxPolicy();
  Output out(o.json);
  out.Text("browser", "firefox-esr");
  out.Bool("installed", !br::InstalledFirefox().empty());
  out.Text("where", p.present ? p.path : "");
  registered = p.NamesModule(module);
  if (mode != "status") out.Text("change", "none");
  out.Bool("registered", registered);
  out.Text("library", p.library);
  if (!p.error.empty()) out.Text("error", p.error);
  // The policy belongs to the install (or to the administrator): this command only reads it.
  out.Text("note", "by the enterprise policy " + (p.present ? p.path : br::InstalledFirefoxPolicy()) +
                       ", which the package installs; this command does not change it");
  return out;
}

}  // namespace

int Browsers(const Options& o) {
  std::string mode;
  for (const char* m : {"register", "unregister", "status"}) {
    if (!o.Has(m)) continue;
    if (!mode.empty()) throw UsageError{"--" + mode + " and --" + m + " do not go together"};
    mode = m;
  }
  if (mode.empty()) throw UsageError{"say --register, --unregister or --status"};
  if (!o.args.empty()) throw UsageError{"browsers takes no argument: " + Printable(o.args.front())};

  const std::string module = br::Pkcs11ModulePath();
  Chromium chromium = ChromiumItem(o, mode, module);
  bool firefoxRegistered = false;
  Output firefox = FirefoxItem(o, mode, module, firefoxRegistered);
  Output out(o.json);
  out.Text("module", module);
  out.Items("browsers", {chromium.out, firefox});
  out.Print();
  if (chromium.failed) {
    if (!o.json) std::fprintf(stderr, "qxukey: the NSS database could not be %s\n", mode == "status" ? "read" : "changed");
    return kExitFailed;
  }
  if (mode != "status") return kExitOk;
  const bool chromiumSees = chromium.registered || br::InstalledChromium().empty();
  const bool firefoxSees = firefoxRegistered || br::InstalledFirefox().empty();
  return chromiumSees && firefoxSees ? kExitOk : kExitStatus;
}

}  // namespace qxcli
