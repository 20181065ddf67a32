#pragma once
// Firefox ESR run from a folder of the test's own whose distribution folder holds the test's policy.
// Firefox takes its distribution folder from beside its program file, so the program file is copied
// there and everything else of the installed Firefox linked: no system file is touched, and tests
// run side by side. Every run of it belongs under a time-out.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qxtest {

class FirefoxApp {
 public:
  static constexpr const char* kInstalled = "/usr/lib/firefox-esr";
  static constexpr const char* kAdministratorsPolicy = "/etc/firefox/policies/policies.json";

  // Why a policy of the test's cannot be what Firefox reads on this machine; empty when it can.
  static std::string Unavailable() {
    if (::access((std::string(kInstalled) + "/firefox-esr").c_str(), X_OK) != 0) return "firefox-esr is not installed";
    if (::access(kAdministratorsPolicy, F_OK) == 0)
      return std::string(kAdministratorsPolicy) + " is there: Firefox reads it in place of any distribution folder's";
    return "";
  }

  FirefoxApp(const std::string& folder, const std::string& policyJson) : folder_(folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(folder_ + "/distribution", ec);
    for (const auto& e : fs::directory_iterator(kInstalled, ec)) {
      const std::string name = e.path().filename().string();
      if (name == "distribution") continue;
      if (name == "firefox-esr") fs::copy_file(e.path(), folder_ + "/" + name, ec);
      else fs::create_symlink(e.path(), folder_ + "/" + name, ec);
    }
    std::ofstream(folder_ + "/distribution/policies.json") << policyJson;
  }

  std::string Program() const { return folder_ + "/firefox-esr"; }

  // A profile that asks no outside service.
  static void QuietProfile(const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/user.js") << "user_pref(\"app.update.enabled\", false);\n"
                                       "user_pref(\"app.update.auto\", false);\n"
                                       "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                       "user_pref(\"toolkit.telemetry.enabled\", false);\n"
                                       "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                       "user_pref(\"network.connectivity-service.enabled\", false);\n"
                                       "user_pref(\"browser.safebrowsing.update.enabled\", false);\n";
  }

 private:
  std::string folder_;
};

}  // namespace qxtest
