// The doctor's word on the browsers: whether Chromium's NSS database and Firefox's policy in force
// load this module, with the one thing to do when they do not and the browser is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "browsers/firefox_policy.h"
#include "browsers/nss_module_db.h"
#include "tests/unit/platform/temp_folders.h"
#include "tools/qxukey/doctor_checks.h"

namespace {

namespace fs = std::filesystem;
using namespace qxcli::doctor;

class DoctorBrowsers : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) {
    const std::string p = folders_.root() + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    return p;
  }
  std::string Copy(const std::string& rel) {
    const std::string p = Path(rel);
    fs::copy_file(QXUKEY_MODULE_FILE, p, fs::copy_options::overwrite_existing);
    return p;
  }
  qx::test::TempFolders folders_;
};

TEST_F(DoctorBrowsers, ChromiumSeesTheKeyWhenItsDatabaseNamesThisModule) {
  const std::string module = Copy("lib/libqxukey-pkcs11.so");
  struct Case {
    const char* what;
    std::function<void(const std::string& db)> before;
    bool installed;
    Verdict verdict;
    const char* said;
  } cases[] = {
      {"no database, Chromium installed", [](const std::string&) {}, true, Verdict::kFix, "no NSS database"},
      {"no database, no Chromium", [](const std::string&) {}, false, Verdict::kAbsent, "not installed"},
      {"registered", [&](const std::string& db) { ASSERT_TRUE(qx::browsers::RegisterModule(db, module).ok); }, true,
       Verdict::kOk, "module QXUKey in sql:"},
      {"registered without Chromium", [&](const std::string& db) { ASSERT_TRUE(qx::browsers::RegisterModule(db, module).ok); },
       false, Verdict::kOk, "not installed"},
      {"registered with an older install's module",
       [&](const std::string& db) { ASSERT_TRUE(qx::browsers::RegisterModule(db, Copy("old/libqxukey-pkcs11.so")).ok); },
       true, Verdict::kFix, "/old/libqxukey-pkcs11.so for the module, not"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = Path("home" + std::to_string(n++) + "/.pki/nssdb");
    c.before(db);
    const Finding f = CheckChromium(db, module, c.installed ? "/usr/lib/chromium/chromium" : "");
    EXPECT_EQ(f.verdict, c.verdict) << f.detail;
    EXPECT_NE(f.detail.find(c.said), std::string::npos) << f.detail;
    EXPECT_EQ(f.fix.empty(), c.verdict != Verdict::kFix) << f.fix;
    if (c.verdict == Verdict::kFix) {
      EXPECT_NE(f.fix.find("qxukey browsers --register"), std::string::npos) << f.fix;
    }
    EXPECT_EQ(f.facts["registered"], c.verdict == Verdict::kOk);
  }
  // Registered, and the module taken away since.
  const std::string db = Path("gone/.pki/nssdb");
  const std::string gone = Copy("gone/libqxukey-pkcs11.so");
  ASSERT_TRUE(qx::browsers::RegisterModule(db, gone).ok);
  fs::remove(gone);
  const Finding f = CheckChromium(db, gone, "/usr/lib/chromium/chromium");
  EXPECT_EQ(f.verdict, Verdict::kFix);
  EXPECT_NE(f.detail.find("which is not there"), std::string::npos) << f.detail;
}

TEST_F(DoctorBrowsers, FirefoxSeesTheKeyWhenThePolicyInForceAddsThisModule) {
  const std::string module = "/usr/lib/x86_64-linux-gnu/pkcs11/libqxukey-pkcs11.so";
  const std::string ours = qx::browsers::FirefoxPolicyText(module);
  const std::string admin = Path("etc/firefox/policies/policies.json");
  const std::string dist = Path("share/firefox-esr/distribution/policies.json");
  struct Case {
    const char* what;
    std::string adminText, distText;  // empty: no file
    bool installed;
    Verdict verdict;
    const char* said;
    const char* fix;
  } cases[] = {
      {"the package's policy", "", ours, true, Verdict::kOk, "adds the module", ""},
      {"no policy, Firefox installed", "", "", true, Verdict::kFix, "is not there", "install QXUKey's package"},
      {"no policy, no Firefox", "", "", false, Verdict::kAbsent, "not installed", ""},
      {"the administrator's policy hides the package's", R"({"policies": {"DisableTelemetry": true}})", ours, true,
       Verdict::kFix, "which Firefox reads in place of", "\"SecurityDevices\": {\"Add\": {\"QXUKey\": "},
      {"the administrator's policy adds it", ours, "", true, Verdict::kOk, "adds the module", ""},
      {"a policy naming an older install's module", "",
       qx::browsers::FirefoxPolicyText("/opt/old/libqxukey-pkcs11.so"), true, Verdict::kFix,
       "adds /opt/old/libqxukey-pkcs11.so", "install QXUKey's package again"},
      {"the administrator's file is no policy", "{ broken", ours, true, Verdict::kFix, "not a policy file",
       "correct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(admin);
    fs::remove(dist);
    if (!c.adminText.empty()) std::ofstream(admin) << c.adminText;
    if (!c.distText.empty()) std::ofstream(dist) << c.distText;
    const Finding f = CheckFirefox(admin, dist, module, c.installed ? "/usr/lib/firefox-esr/firefox-esr" : "");
    EXPECT_EQ(f.verdict, c.verdict) << f.detail;
    EXPECT_NE(f.detail.find(c.said), std::string::npos) << f.detail;
    EXPECT_NE(f.fix.find(c.fix), std::string::npos) << f.fix;
    EXPECT_EQ(f.fix.empty(), c.verdict != Verdict::kFix) << f.fix;
  }
}

}  // namespace
