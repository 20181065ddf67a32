// The module reads the key's code page as the manager does: the system settings file, then the
// customer's own file over it, also when there is no system file at all.
#include "pkcs11/module_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/unit/platform/temp_folders.h"

namespace qxtest {
namespace {

namespace fs = std::filesystem;

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ModuleSettings, TheCustomersCodePageCountsOverTheSystemsAsForTheManager) {
  qx::test::TempFolders folders;
  const std::string root = folders.root();
  const std::string system = root + "/etc", env = root + "/named.ini", xdg = root + "/xdg", home = root + "/home";
  struct Case {
    const char* what;
    const char* systemText;    // in the folder the module looks in; nullptr: no file
    const char* namedText;     // the file QXUKEY_CONFIG names; nullptr: not set
    const char* customerText;  // the customer's own file; nullptr: none
    bool xdgSet;               // the customer's file in $XDG_CONFIG_HOME, else in ~/.config
    int codePage;
  } cases[] = {
      {"neither file", nullptr, nullptr, nullptr, true, 936},
      {"the system file alone", "[CODEPAGE]\nANSI=950\n", nullptr, nullptr, true, 950},
      {"the customer's file over the system's", "[CODEPAGE]\nANSI=936\n", nullptr, "[CODEPAGE]\nANSI=950\n", true, 950},
      {"the customer's file without a system file", nullptr, nullptr, "[CODEPAGE]\nANSI=950\n", true, 950},
      {"the customer's file in ~/.config", nullptr, nullptr, "[CODEPAGE]\nANSI=65001\n", false, 65001},
      {"a customer's code page that is no number", "[CODEPAGE]\nANSI=950\n", nullptr, "[CODEPAGE]\nANSI=GBK\n", true, 950},
      {"the file QXUKEY_CONFIG names, and the customer's over it", "[CODEPAGE]\nANSI=950\n",
       "[CODEPAGE]\nANSI=65001\n", "[CODEPAGE]\nANSI=20936\n", true, 20936},
      {"the file QXUKEY_CONFIG names alone", "[CODEPAGE]\nANSI=950\n", "[CODEPAGE]\nANSI=65001\n", nullptr, true, 65001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& dir : {system, xdg, home})
      fs::remove_all(dir);
    fs::remove(env);
    fs::create_directories(system);
    const std::string customer = (c.xdgSet ? xdg : home + "/.config") + "/qxukey";
    fs::create_directories(customer);
    if (c.systemText) std::ofstream(system + "/QXUKeyConfig.ini") << c.systemText;
    if (c.namedText) std::ofstream(env) << c.namedText;
    if (c.customerText) std::ofstream(customer + "/QXUKeyConfig.ini") << c.customerText;
    ScopedVariable named("QXUKEY_CONFIG", c.namedText ? std::optional<std::string>(env) : std::nullopt);
    ScopedVariable config("XDG_CONFIG_HOME", c.xdgSet ? std::optional<std::string>(xdg) : std::nullopt);
    ScopedVariable homeVar("HOME", home);
    EXPECT_EQ(qx::p11::LoadModuleSettings({system}).codePage, c.codePage);
  }
}

}  // namespace
}  // namespace qxtest
