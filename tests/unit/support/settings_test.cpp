#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/ini.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qxukey-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ProfileFile, MissingFileSectionOrKeyGiveTheDefault) {
  TempDir dir;
  std::string path = dir.File("a.ini", "[VERSION]\nVALUE = 2.0.1 \n[OTHER]\nX=1\n");
  EXPECT_EQ(qx::GetProfileString(path, "VERSION", "VALUE"), "2.0.1");
  EXPECT_EQ(qx::GetProfileString(path, "version", "value"), "2.0.1");
  EXPECT_EQ(qx::GetProfileString(path, "NOPE", "VALUE", "d"), "d");
  EXPECT_EQ(qx::GetProfileString(path, "VERSION", "NOPE", "d"), "d");
  EXPECT_EQ(qx::GetProfileString(dir.path() + "/missing.ini", "VERSION", "VALUE"), "");
}

TEST(ProfileFile, ValuesAreCutAt511Characters) {
  TempDir dir;
  std::string path = dir.File("a.ini", "[VERSION]\nVALUE=" + std::string(700, 'x') + "\n");
  EXPECT_EQ(qx::GetProfileString(path, "VERSION", "VALUE").size(), 511u);
}

TEST(ProfileFile, AGarbledLineIsNamedWithItsFile) {
  TempDir dir;
  std::string path = dir.File("bad.ini", "[A]\nthis is not a setting\n");
  std::string error;
  EXPECT_FALSE(qx::CheckProfileFile(path, error));
  EXPECT_NE(error.find("bad.ini:2"), std::string::npos) << error;
}

TEST(ProfileFile, ABadLineLosesOnlyItselfAndABrokenSectionItsKeys) {
  TempDir dir;
  std::string path = dir.File("a.ini", "[BANK]\nnot a setting\nURL=kept\n[CODEPAGE\nURL=lost\nANSI=1\n[VERSION]\nVALUE=" +
                                           std::string(20000, 'x') + "\nVALUE=2\n");
  EXPECT_EQ(qx::GetProfileString(path, "BANK", "URL"), "kept");
  EXPECT_EQ(qx::GetProfileString(path, "CODEPAGE", "ANSI", "d"), "d");
  EXPECT_EQ(qx::GetProfileString(path, "VERSION", "VALUE"), "2") << "a line too long to read counts as bad";
  size_t bad = 0;
  EXPECT_FALSE(qx::CheckProfileFile(path, bad));
  EXPECT_EQ(bad, 2u) << "the first bad line";
  path = dir.File("b.ini", "[VERSION]\nVALUE=" + std::string(20000, 'x') + "\n");
  EXPECT_FALSE(qx::CheckProfileFile(path, bad));
  EXPECT_EQ(bad, 2u);
}

// The system file, the customer's file over it, and the environment's word on emulated keys.
class LayeredSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QXUKEY_CONFIG", (dir_.path() + "/system.ini").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/home-config").c_str(), 1);
    ::unsetenv("QXUKEY_VIRTUAL_KEYS");
    fs::create_directories(dir_.path() + "/home-config/qxukey");
  }
  void TearDown() override {
    ::unsetenv("QXUKEY_CONFIG");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("QXUKEY_VIRTUAL_KEYS");
  }
  void System(const std::string& text) { dir_.File("system.ini", text); }
  void User(const std::string& text) { dir_.File("home-config/qxukey/QXUKeyConfig.ini", text); }
  TempDir dir_;
};

TEST_F(LayeredSettings, TheCustomersFileChangesTheSiteAndCodePageOnly) {
  const std::string system = "[VERSION]\nVALUE=1.0\n[BANK]\nURL=https://bank\n[CODEPAGE]\nANSI=950\n[DEVICES]\nVIRTUAL=0\n";
  struct Case {
    const char* name;
    std::string system, user, virtualEnv;
    std::string version, url;
    int codePage;
    bool virtualKeys;
  };
  const Case cases[] = {
      {"no files: defaults, emulated keys refused", "", "", "", "", "", 936, false},
      {"the system file alone", system, "", "", "1.0", "https://bank", 950, false},
      {"the customer's site (even none) and code page win", system, "[BANK]\nURL=\n[CODEPAGE]\nANSI=65001\n", "", "1.0",
       "", 65001, false},
      {"the customer's version and emulated keys do not count", system,
       "[VERSION]\nVALUE=9.9\n[DEVICES]\nVIRTUAL=1\n", "", "1.0", "https://bank", 950, false},
      {"a code page the customer gets wrong leaves the system's", system, "[CODEPAGE]\nANSI=GBK\n", "", "1.0",
       "https://bank", 950, false},
      {"the development copy accepts emulated keys", "[DEVICES]\nVIRTUAL=1\n", "", "", "", "", 936, true},
      {"the environment accepts them over the file", system, "", "1", "1.0", "https://bank", 950, true},
      {"the environment refuses them over the file", "[DEVICES]\nVIRTUAL=1\n", "", "0", "", "", 936, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() + "/system.ini");
    fs::remove(dir_.path() + "/home-config/qxukey/QXUKeyConfig.ini");
    if (!c.system.empty()) System(c.system);
    if (!c.user.empty()) User(c.user);
    if (c.virtualEnv.empty())
      ::unsetenv("QXUKEY_VIRTUAL_KEYS");
    else
      ::setenv("QXUKEY_VIRTUAL_KEYS", c.virtualEnv.c_str(), 1);
    const qx::ManagerSettings s = qx::LoadManagerSettings();
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.bankUrl, c.url);
    EXPECT_EQ(s.ansiCodePage, c.codePage);
    EXPECT_EQ(s.acceptVirtualKeys, c.virtualKeys);
  }
}

TEST_F(LayeredSettings, BadLinesAreNamedWithTheirFileAndLine) {
  System("[BANK]\nURL=https://bank\n[CODEPAGE\n");
  User("; mine\n[BANK]\nURL=https://mine\nhello\n");
  const std::string system = dir_.path() + "/system.ini";
  const std::string user = dir_.path() + "/home-config/qxukey/QXUKeyConfig.ini";
  const std::vector<qx::SettingsFault> faults = qx::ManagerSettingsFaults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].path, system);
  EXPECT_EQ(faults[0].line, 3u);
  EXPECT_NE(faults[0].text.find(system + ":3:"), std::string::npos) << faults[0].text;
  EXPECT_EQ(faults[1].path, user);
  EXPECT_EQ(faults[1].line, 4u);
  std::string error;
  EXPECT_FALSE(qx::CheckManagerSettings(error));
  EXPECT_NE(error.find(user + ":4:"), std::string::npos) << error;
  // What parses still counts.
  EXPECT_EQ(qx::LoadManagerSettings().bankUrl, "https://mine");

  // Files that are not there are no fault.
  fs::remove(system);
  fs::remove(user);
  EXPECT_TRUE(qx::ManagerSettingsFaults().empty());
  EXPECT_TRUE(qx::CheckManagerSettings(error));
}

TEST(SettingsPlaces, ShippedFilesBesideTheProgramWinAndTheCustomersFolderFollowsXdg) {
  TempDir dir;
  ::setenv("QXUKEY_PROGRAM_DIR", dir.path().c_str(), 1);
  ::unsetenv("QXUKEY_CONFIG");
  ::unsetenv("QXUKEY_KEYS");
  // Not beside the program: the folders of the install.
  EXPECT_NE(qx::ConfigFilePath().rfind(dir.path(), 0), 0u) << qx::ConfigFilePath();
  EXPECT_EQ(fs::path(qx::ConfigFilePath()).parent_path(), fs::path(qx::KeySettingsPath()).parent_path());
  EXPECT_NE(qx::DataFilePath("FS1024.dat").rfind(dir.path(), 0), 0u);
  dir.File("QXUKeyConfig.ini", "");
  dir.File("qxukey-keys.ini", "");
  dir.File("FS1024.dat", "");
  EXPECT_EQ(qx::ConfigFilePath(), dir.path() + "/QXUKeyConfig.ini");
  EXPECT_EQ(qx::KeySettingsPath(), dir.path() + "/qxukey-keys.ini");
  EXPECT_EQ(qx::DataFilePath("FS1024.dat"), dir.path() + "/FS1024.dat");
  ::setenv("QXUKEY_CONFIG", "/elsewhere/c.ini", 1);
  EXPECT_EQ(qx::ConfigFilePath(), "/elsewhere/c.ini");
  ::unsetenv("QXUKEY_CONFIG");
  ::unsetenv("QXUKEY_PROGRAM_DIR");

  const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(qx::UserConfigFilePath(), "/xdg/qxukey/QXUKeyConfig.ini");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(qx::UserConfigFilePath(), "/home/someone/.config/qxukey/QXUKeyConfig.ini");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(qx::UserConfigFilePath(), "/home/someone/.config/qxukey/QXUKeyConfig.ini");
  ::setenv("HOME", home.c_str(), 1);
}

TEST(KeySettings, TheShippedFileLoads) {
  const std::string src = qxtest::SourcePath();
  qx::KeySettings k;
  std::string error;
  ASSERT_TRUE(qx::LoadKeySettings(std::string(src) + "/config/qxukey-keys.ini", k, error)) << error;
  EXPECT_EQ(k.digestSeed.size(), 4u);
  EXPECT_EQ(k.factoryPin.size(), 8u);
}

TEST(KeySettings, AFaultyEntryIsRefusedNamingFileAndEntry) {
  TempDir dir;
  const std::string src = qxtest::SourcePath();
  std::ifstream in(std::string(src) + "/config/qxukey-keys.ini");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.find("SmKeyInput=");
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 11, 4, "ZZZZ");
  std::string path = dir.File("keys.ini", text);
  qx::KeySettings k;
  std::string error;
  EXPECT_FALSE(qx::LoadKeySettings(path, k, error));
  EXPECT_NE(error.find("keys.ini"), std::string::npos) << error;
  EXPECT_NE(error.find("SmKeyInput"), std::string::npos) << error;
}

TEST(RuntimeDir, AFolderOpenToOthersIsRefused) {
  TempDir dir;
  std::string open = dir.path() + "/rt";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ::chmod(open.c_str(), 0777);
  ::setenv("QXUKEY_RUNTIME_DIR", open.c_str(), 1);
  std::string out, error;
  EXPECT_FALSE(qx::RuntimeDir(out, error));
  EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
  ::chmod(open.c_str(), 0700);
  EXPECT_TRUE(qx::RuntimeDir(out, error)) << error;
  EXPECT_EQ(out, open);
  ::unsetenv("QXUKEY_RUNTIME_DIR");
}

}  // namespace
