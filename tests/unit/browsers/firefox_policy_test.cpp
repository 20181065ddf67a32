// What Firefox's policy file in force says of our module: the administrator's file hides the
// distribution folder's, both forms of SecurityDevices count, and a file that is no policy is named.
#include "browsers/firefox_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browsers/module_path.h"
#include "tests/unit/platform/temp_folders.h"

namespace qx::test {
namespace {

using browsers::PolicyParse;

constexpr char kLib[] = "/usr/lib/x86_64-linux-gnu/pkcs11/libqxukey-pkcs11.so";

TEST(FirefoxPolicyText, TheModulesEntryIsFoundInEitherFormAndNothingElseCounts) {
  struct Case {
    const char* what;
    std::string text;
    PolicyParse parse;
    std::string library;
  } cases[] = {
      {"the package's own", browsers::FirefoxPolicyText(kLib), PolicyParse::kEntry, kLib},
      {"the older form without Add", R"({"policies": {"SecurityDevices": {"QXUKey": "/opt/q/libqxukey-pkcs11.so"}}})",
       PolicyParse::kEntry, "/opt/q/libqxukey-pkcs11.so"},
      {"our library under another name beside others",
       R"({"policies": {"SecurityDevices": {"Add": {"Card": "/usr/lib/opensc-pkcs11.so", "Bank": "/x/libqxukey-pkcs11.so"}}}})",
       PolicyParse::kEntry, "/x/libqxukey-pkcs11.so"},
      {"our name wins over another entry of our library",
       R"({"policies": {"SecurityDevices": {"Add": {"A": "/a/libqxukey-pkcs11.so", "QXUKey": "/b/libqxukey-pkcs11.so"}}}})",
       PolicyParse::kEntry, "/b/libqxukey-pkcs11.so"},
      {"only other devices", R"({"policies": {"SecurityDevices": {"Add": {"Card": "/usr/lib/opensc-pkcs11.so"}}}})",
       PolicyParse::kNoEntry, ""},
      {"only a Delete", R"({"policies": {"SecurityDevices": {"Delete": ["QXUKey"]}}})", PolicyParse::kNoEntry, ""},
      {"other policies only", R"({"policies": {"DisableTelemetry": true}})", PolicyParse::kNoEntry, ""},
      {"our entry not a text", R"({"policies": {"SecurityDevices": {"Add": {"QXUKey": 7}}}})", PolicyParse::kNoEntry, ""},
      {"SecurityDevices not an object", R"({"policies": {"SecurityDevices": ["QXUKey"]}})", PolicyParse::kNoEntry, ""},
      {"no policies object", R"({"SecurityDevices": {"Add": {"QXUKey": "/b/libqxukey-pkcs11.so"}}})",
       PolicyParse::kNotPolicy, ""},
      {"policies not an object", R"({"policies": []})", PolicyParse::kNotPolicy, ""},
      {"broken JSON", R"({"policies": {"SecurityDevices": )", PolicyParse::kNotPolicy, ""},
      {"not UTF-8", "{\"policies\": {\"x\": \"\xff\"}}", PolicyParse::kNotPolicy, ""},
      {"empty", "", PolicyParse::kNotPolicy, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string library = "left over";
    EXPECT_EQ(browsers::ParseFirefoxPolicy(c.text, library), c.parse);
    EXPECT_EQ(library, c.library);
  }
}

TEST(FirefoxPolicyFiles, TheAdministratorsFileIsReadInPlaceOfTheDistributionFolders) {
  TempFolders folders;
  const std::string admin = folders.root() + "/etc/policies.json";
  const std::string dist = folders.root() + "/dist/policies.json";
  std::filesystem::create_directories(folders.root() + "/etc");
  std::filesystem::create_directories(folders.root() + "/dist");
  struct Case {
    const char* what;
    const char* adminText;  // nullptr: no file
    const char* distText;
    std::string path;
    bool systemFile, namesModule, error;
  } cases[] = {
      {"neither file", nullptr, nullptr, dist, false, false, false},
      {"the package's file alone", nullptr, "P", dist, false, true, false},
      {"an administrator's file without our module hides the package's", R"({"policies": {}})", "P", admin, true,
       false, false},
      {"an administrator's file that adds it", "P", nullptr, admin, true, true, false},
      {"an administrator's file that is no policy", "{", "P", admin, true, false, true},
  };
  const std::string policy = browsers::FirefoxPolicyText(kLib);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(admin);
    std::filesystem::remove(dist);
    auto write = [&](const std::string& path, const char* text) {
      if (text != nullptr) std::ofstream(path) << (std::string(text) == "P" ? policy : text);
    };
    write(admin, c.adminText);
    write(dist, c.distText);
    const browsers::FirefoxPolicyState s = browsers::ReadFirefoxPolicy(admin, dist);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.systemFile, c.systemFile);
    EXPECT_EQ(s.present, c.adminText != nullptr || c.distText != nullptr);
    EXPECT_EQ(s.NamesModule(kLib), c.namesModule);
    EXPECT_FALSE(s.NamesModule("/elsewhere/libqxukey-pkcs11.so"));
    EXPECT_EQ(!s.error.empty(), c.error) << s.error;
  }
  // A file far longer than any policy is not read whole.
  std::filesystem::remove(admin);
  std::ofstream(dist) << std::string(2 << 20, ' ') << policy;
  const browsers::FirefoxPolicyState big = browsers::ReadFirefoxPolicy(admin, dist);
  EXPECT_FALSE(big.NamesModule(kLib));
  EXPECT_NE(big.error.find("longer than"), std::string::npos) << big.error;
}

}  // namespace
}  // namespace qx::test
