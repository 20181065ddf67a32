// The Debian package that cpack builds from this release build: the listed files, lintian without
// errors, and on a machine where the test may install it (root), installed with dpkg, the manager
// started from /usr/bin, then purged without a trace; elsewhere unpacked into a temporary root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "install_checks.h"
#include "support/ini.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;
using namespace qxtest::install;

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& start) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(start, 0) == 0) out.push_back(line);
  return out;
}

class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qxukey-package-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cpack_ = Shell("cpack -G DEB --config '" + qxtest::BuildPath("/CPackConfig.cmake") + "' -B '" + dir_ + "'");
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".deb") deb_ = e.path();
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << cpack_.out; }

  // dpkg waits for nobody: while another installer holds its lock (two minutes at most), again.
  static Result Dpkg(const std::string& args) {
    Result r;
    for (int i = 0; i < 120; ++i) {
      r = Shell("dpkg " + args);
      if (r.out.find("lock") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return r;
  }

  static inline std::string dir_, deb_;
  static inline Result cpack_;
};

TEST_F(DebianPackage, HoldsTheListedFilesScriptsAndDependencies) {
  const std::string root = dir_ + "/unpacked";
  ASSERT_EQ(Shell("dpkg-deb -x '" + deb_ + "' '" + root + "'").exit, 0);
  EXPECT_EQ(FilesUnder(root), ExpectedFiles()) << Differences(ExpectedFiles(), FilesUnder(root));

  const Result control = Shell("dpkg-deb -I '" + deb_ + "'");
  for (const char* part : {" postinst", " postrm", " conffiles", "libqt6widgets6", "libssl3", "qt6-qpa-plugins"})
    EXPECT_NE(control.out.find(part), std::string::npos) << part << "\n" << control.out;
  const Result conffiles = Shell("dpkg-deb --ctrl-tarfile '" + deb_ + "' | tar -xO ./conffiles");
  EXPECT_EQ(conffiles.out,
            "/etc/qxukey/QXUKeyConfig.ini\n/etc/qxukey/qxukey-keys.ini\n/etc/xdg/autostart/qxukey-monitor.desktop\n"
            "/etc/chromium/native-messaging-hosts/com.qxukey.web.json\n");
  // The customer's package never takes emulated keys.
  EXPECT_EQ(qx::GetProfileString(root + "/etc/qxukey/QXUKeyConfig.ini", "DEVICES", "VIRTUAL"), "0");
}

TEST_F(DebianPackage, LintianFindsNoError) {
  const Result lintian = Shell("lintian --tag-display-limit 0 '" + deb_ + "'");
  EXPECT_TRUE(LinesStartingWith(lintian.out, "E:").empty()) << lintian.out;
  for (const std::string& w : LinesStartingWith(lintian.out, "W:")) std::cout << w << "\n";
}

TEST_F(DebianPackage, InstalledManagerRunsFromThePackage) {
  const bool mayInstall = ::geteuid() == 0 && Shell("dpkg-query -W -f='${Status}' qxukey").out.find("installed") ==
                                                  std::string::npos;
  std::string why;
  if (!mayInstall) {
    // Not ours to install here: the package's programs from a temporary root.
    const std::string root = dir_ + "/extracted";
    ASSERT_EQ(Shell("dpkg-deb -x '" + deb_ + "' '" + root + "'").exit, 0);
    EXPECT_EQ(KeysListedByInstalledManager(root + "/usr/bin",
                                           {{"QXUKEY_CONFIG", root + "/etc/qxukey/QXUKeyConfig.ini"},
                                            {"QXUKEY_KEYS", root + "/etc/qxukey/qxukey-keys.ini"},
                                            {"QXUKEY_VIRTUAL_KEYS", "1"}},
                                           why),
              1)
        << why;
    return;
  }

  const Result installed = Dpkg("-i '" + deb_ + "'");
  ASSERT_EQ(installed.exit, 0) << installed.out;
  for (const std::string& line : ExpectedFiles()) {
    const std::string path = "/" + line.substr(5);
    struct stat st {};
    EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && ModeText(st.st_mode) == line.substr(0, 4)) << path;
  }
  // The system's own settings refuse emulated keys; the test accepts them for itself.
  EXPECT_EQ(KeysListedByInstalledManager("/usr/bin", {}, why), 0) << why;
  EXPECT_EQ(KeysListedByInstalledManager("/usr/bin", {{"QXUKEY_VIRTUAL_KEYS", "1"}}, why), 1) << why;

  const Result purged = Dpkg("--purge qxukey");
  EXPECT_EQ(purged.exit, 0) << purged.out;
  for (const std::string& line : ExpectedFiles()) EXPECT_FALSE(fs::exists("/" + line.substr(5))) << line;
  EXPECT_FALSE(fs::exists("/etc/qxukey"));
  EXPECT_FALSE(fs::exists("/usr/share/qxukey"));
  EXPECT_FALSE(fs::exists("/usr/share/doc/qxukey"));
}

}  // namespace
