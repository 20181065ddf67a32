#include "tools/qxukey/cmd_doctor.h"

#include <cstdio>
#include <iostream>

#include "browsers/firefox_policy.h"
#include "browsers/installed_browsers.h"
#include "browsers/module_path.h"
#include "browsers/nss_module_db.h"
#include "platform/paths.h"
#include "support/settings.h"
#include "tools/qxukey/cli.h"
#include "tools/qxukey/doctor_checks.h"

namespace qxcli {
namespace {

using doctor::Finding;
using doctor::Verdict;

const char* kUsage =
    "usage: qxukey doctor [--json] [--timeout MS]\n"
    "Checks, for this user on this machine, what a key needs to be seen, and prints one line per\n"
    "check: \"ok\", \"--\" (not installed, nothing to check) or \"FIX\" with the one thing to do:\n"
    "  the udev rule 70-qxukey.rules, each key's hidraw node (owner, mode, POSIX ACL, and whether\n"
    "  this user can open it), the manager running and answering, the monitor running, the runtime\n"
    "  folder, the settings and key settings files, the PKCS#11 module's p11-kit registration, and\n"
    "  whether Chromium (the module in ~/.pki/nssdb) and Firefox ESR (its enterprise policy) load it.\n"
    "--json prints one JSON object instead. Exit status 0 when nothing is to fix, 1 otherwise.\n";

const char* Word(Verdict v) {
  switch (v) {
    case Verdict::kOk: return "ok";
    case Verdict::kFix: return "fix";
    case Verdict::kAbsent: return "absent";
  }
  return "?";
}

}  // namespace

int Doctor(const Options& o) { return Doctor(o, std::cout); }

int Doctor(const Options& o, std::ostream& out) {
  if (o.Has("help")) {
    out << kUsage;
    return kExitOk;
  }
  const doctor::Who who = doctor::Who::Me();
  std::vector<Finding> findings;
  findings.push_back(doctor::CheckUdevRule(doctor::UdevRuleFolders()));
  for (Finding& f : doctor::CheckKeyNodes(who)) findings.push_back(std::move(f));
  // Before anything talks to the manager: that makes the folder.
  findings.push_back(doctor::CheckRuntimeFolder(qx::RuntimeDirPath(), who));
  findings.push_back(doctor::CheckManager(who, static_cast<int>(o.Number("timeout", 3000))));
  findings.push_back(doctor::CheckMonitor(who));
  findings.push_back(doctor::CheckSettings(qx::ConfigFilePath()));
  findings.push_back(doctor::CheckKeySettings(qx::KeySettingsPath()));
  findings.push_back(doctor::CheckPkcs11Module(doctor::P11ModuleFolders(), doctor::P11LibraryFolders()));
  const std::string module = qx::browsers::Pkcs11ModulePath();
  findings.push_back(doctor::CheckChromium(qx::browsers::ChromiumDatabaseDir(), module, qx::browsers::InstalledChromium()));
  findings.push_back(doctor::CheckFirefox(qx::browsers::kFirefoxSystemPolicy, qx::browsers::InstalledFirefoxPolicy(), module,
                                          qx::browsers::InstalledFirefox()));

  bool wrong = false;
  for (const Finding& f : findings) wrong = wrong || f.verdict == Verdict::kFix;
  if (o.json) {
    nlohmann::json j = {{"ok", !wrong}, {"checks", nlohmann::json::array()}};
    for (const Finding& f : findings) {
      nlohmann::json c = {{"check", f.check}, {"status", Word(f.verdict)}, {"detail", f.detail}};
      if (f.verdict == Verdict::kFix) c["fix"] = f.fix;
      c["facts"] = f.facts;
      j["checks"].push_back(std::move(c));
    }
    // Invalid UTF-8 from a file name or an error text is replaced rather than failing the output.
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    for (const Finding& f : findings) {
      const char* tag = f.verdict == Verdict::kOk ? "ok " : f.verdict == Verdict::kFix ? "FIX" : "-- ";
      out << tag << "  " << f.check << ": " << Printable(f.detail);
      if (f.verdict == Verdict::kFix) out << " -> " << Printable(f.fix);
      out << "\n";
    }
  }
  return wrong ? kExitStatus : kExitOk;
}

}  // namespace qxcli
