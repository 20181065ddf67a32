// The install as a packager stages it (DESTDIR, prefix /usr): every file where the file system
// hierarchy and the desktop expect it, valid desktop entries, and the installed manager working
// from there, with emulated keys refused unless the test asks for them.
#include <gtest/gtest.h>

#include "browsers/firefox_policy.h"
#include "install_checks.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;
using namespace qxtest::install;

class StagedInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qxukey-install-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_ = dir_ + "/root";
    install_ = Shell("DESTDIR='" + root_ + "' cmake --install '" + qxtest::BuildPath() + "' --prefix /usr");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override {
    if (std::string(QXUKEY_INSTALL_PREFIX) != "/usr")
      GTEST_SKIP() << "configure the build with -DCMAKE_INSTALL_PREFIX=/usr to test its install";
    ASSERT_EQ(install_.exit, 0) << install_.out;
  }
  static std::string Entry(const std::string& path, const std::string& key) {
    std::ifstream in(root_ + "/" + path);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
  }

  static inline std::string dir_, root_;
  static inline Result install_;
};

TEST_F(StagedInstall, PutsEveryListedFileInPlaceWithItsModeAndNothingElse) {
  const std::set<std::string> expected = ExpectedFiles();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(FilesUnder(root_), expected) << Differences(expected, FilesUnder(root_));
}

TEST_F(StagedInstall, MenuAndAutostartEntriesAreValidAndStartTheInstalledPrograms) {
  const struct {
    std::string entry, program;
  } entries[] = {
      {"usr/share/applications/qxukey-manager.desktop", "/usr/bin/QXUKeyManager"},
      {"etc/xdg/autostart/qxukey-monitor.desktop", "/usr/bin/QXUKeyMonitor"},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.entry);
    const Result valid = Shell("desktop-file-validate '" + root_ + "/" + e.entry + "'");
    EXPECT_EQ(valid.exit, 0) << valid.out << "(desktop-file-validate comes with desktop-file-utils)";
    EXPECT_EQ(valid.out, "");
    EXPECT_EQ(Entry(e.entry, "Exec"), e.program);
    EXPECT_EQ(::access((root_ + e.program).c_str(), X_OK), 0);
    EXPECT_TRUE(fs::exists(root_ + "/usr/share/icons/hicolor/48x48/apps/" + Entry(e.entry, "Icon") + ".png"));
  }
}

TEST_F(StagedInstall, FirefoxsPolicyAddsTheInstalledModule) {
  const std::string policy = ReadFile(root_ + "/usr/share/firefox-esr/distribution/policies.json");
  std::string library;
  EXPECT_EQ(qx::browsers::ParseFirefoxPolicy(policy, library), qx::browsers::PolicyParse::kEntry) << policy;
  EXPECT_EQ(library, "/usr/" QXUKEY_INSTALL_LIBDIR "/pkcs11/libqxukey-pkcs11.so");
  EXPECT_TRUE(fs::exists(root_ + library));
}

TEST_F(StagedInstall, InstalledManagerAcceptsEmulatedKeysOnlyWhenTold) {
  const EnvVars settings = {{"QXUKEY_CONFIG", root_ + "/etc/qxukey/QXUKeyConfig.ini"},
                            {"QXUKEY_KEYS", root_ + "/etc/qxukey/qxukey-keys.ini"}};
  std::string why;
  EXPECT_EQ(KeysListedByInstalledManager(root_ + "/usr/bin", settings, why), 0) << why;
  auto accepting = settings;
  accepting.push_back({"QXUKEY_VIRTUAL_KEYS", "1"});
  EXPECT_EQ(KeysListedByInstalledManager(root_ + "/usr/bin", accepting, why), 1) << why;
}

TEST(InstallPrefix, AnInstallUnderAnotherPrefixThanConfiguredStopsAndSaysWhy) {
  char tmpl[] = "/tmp/qxukey-install-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string other = std::string(QXUKEY_INSTALL_PREFIX) == "/opt/qxukey" ? "/opt/other" : "/opt/qxukey";
  const Result r = Shell("DESTDIR='" + root + "' cmake --install '" + qxtest::BuildPath() + "' --prefix " + other);
  EXPECT_NE(r.exit, 0);
  EXPECT_NE(r.out.find("-DCMAKE_INSTALL_PREFIX=" + other), std::string::npos) << r.out;
  EXPECT_TRUE(FilesUnder(root).empty()) << "nothing installed before the check";
  fs::remove_all(root);
}

}  // namespace
