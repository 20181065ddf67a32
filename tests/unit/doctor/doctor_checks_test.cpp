// The doctor's checks on folders and files made for each test: what each finds, and that every fault
// comes with the one thing to do.
#include "tools/qxukey/doctor_checks.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/unit/platform/temp_folders.h"
#include "tests/paths/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace qxcli::doctor;

constexpr uid_t kNobody = 65534;

class DoctorTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) {
    const std::string p = folders_.root() + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    return p;
  }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(Path(rel)) << text; }
  qx::test::TempFolders folders_;
};

const char* kRule = "SUBSYSTEM==\"hidraw\", KERNELS==\"*:0925:1234.*\", TAG+=\"uaccess\"\n";

TEST_F(DoctorTest, TheUdevRuleInForceIsTheFirstOneInUdevsOrderOfFolders) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // folder, content ("->" links to /dev/null)
    Verdict verdict;
    const char* found;  // folder of the file named in the detail
  } cases[] = {
      {"none anywhere", {}, Verdict::kFix, nullptr},
      {"in the package folder", {{"lib", kRule}}, Verdict::kOk, "lib"},
      {"the administrator's copy wins", {{"etc", kRule}, {"lib", "# empty\n"}}, Verdict::kOk, "etc"},
      {"masked by a link to /dev/null", {{"etc", "->"}, {"lib", kRule}}, Verdict::kFix, "etc"},
      {"a rule that gives no access", {{"lib", "SUBSYSTEM==\"hidraw\", MODE=\"0600\"\n"}}, Verdict::kFix, "lib"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = "rules" + std::to_string(n++);
    std::vector<std::string> folders;
    for (const char* f : {"etc", "run", "lib"}) {
      folders.push_back(Path(base + "/" + f + "/x"));
      folders.back().resize(folders.back().size() - 2);
    }
    for (const auto& [folder, text] : c.files) {
      const std::string file = Path(base + "/" + folder + "/" + kRuleFile);
      if (text == "->") fs::create_symlink("/dev/null", file);
      else std::ofstream(file) << text;
    }
    Finding f = CheckUdevRule(folders);
    EXPECT_EQ(f.verdict, c.verdict) << f.detail;
    if (c.found) {
      EXPECT_NE(f.detail.find(base + "/" + c.found + "/" + kRuleFile), std::string::npos) << f.detail;
    }
    EXPECT_EQ(f.fix.empty(), c.verdict == Verdict::kOk) << f.fix;
  }
}

// What the node's mode and ACL say for another user, evaluated as the kernel does: owner entry, then
// a named user entry (within the mask), then the groups, then others.
TEST_F(DoctorTest, TheNodesAclIsReadForTheUserAsTheKernelWouldApplyIt) {
  Who nobody;
  nobody.uid = kNobody;
  nobody.gid = kNobody;
  nobody.groups = {4242};
  struct Case {
    const char* what;
    mode_t mode;
    const char* acl;  // nullptr: the mode alone
    bool grants;
  } cases[] = {
      {"owner only", 0600, nullptr, false},
      {"everyone", 0666, nullptr, true},
      {"read only for others", 0644, nullptr, false},
      {"a named user entry, as uaccess sets it", 0600, "u::rw-,u:65534:rw-,g::---,m::rw-,o::---", true},
      {"a named user entry limited by the mask", 0600, "u::rw-,u:65534:rw-,g::---,m::r--,o::---", false},
      {"a named user entry without rights wins over others", 0606, "u::rw-,u:65534:---,g::---,m::rw-,o::rw-", false},
      {"a group of the user", 0600, "u::rw-,g::---,g:4242:rw-,m::rw-,o::---", true},
      {"a matching group without rights wins over others", 0606, "u::rw-,g::---,g:4242:r--,m::rw-,o::rw-", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string node = Path("dev/hidraw" + std::to_string(n++));
    std::ofstream(node).close();
    ASSERT_EQ(::chmod(node.c_str(), c.mode), 0);
    if (c.acl) {
      acl_t acl = acl_from_text(c.acl);
      ASSERT_NE(acl, nullptr);
      ASSERT_EQ(acl_set_file(node.c_str(), ACL_TYPE_ACCESS, acl), 0) << std::strerror(errno);
      acl_free(acl);
    }
    Finding f = CheckKeyNode(node, "0003:0925:1234.0001", nobody);
    ASSERT_TRUE(f.facts.contains("acl_grants_read_write")) << f.facts.dump();
    EXPECT_EQ(f.facts["acl_grants_read_write"], c.grants) << f.facts.dump();
    EXPECT_EQ(f.facts["acl_extended"], c.acl != nullptr);
    EXPECT_NE(f.detail.find("POSIX ACL via libacl"), std::string::npos) << f.detail;
  }
}

// The verdict is an open by the user: as another user, a node only root may open needs the rule.
TEST_F(DoctorTest, ANodeTheUserCannotOpenIsAFaultThatNamesTheRule) {
  const std::string node = Path("dev/hidraw0");
  std::ofstream(node).close();
  ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
  Finding missing = CheckKeyNode(Path("dev/hidraw9"), "x", Who::Me());
  EXPECT_EQ(missing.verdict, Verdict::kFix);
  EXPECT_FALSE(missing.fix.empty());
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ::chmod(folders_.root().c_str(), 0755);
  ::chmod(Path("dev").c_str(), 0755);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    Finding f = CheckKeyNode(node, "0003:0925:1234.0001", Who::Me());
    const bool namesRule = f.fix.find("70-qxukey.rules") != std::string::npos;
    const bool namesNode = f.check.find(node) != std::string::npos;
    ::_exit(f.verdict == Verdict::kFix && namesRule && namesNode && f.facts["opens"] == false ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(DoctorTest, TheRuntimeFolderMustBeTheUsersAndPrivate) {
  struct Case {
    const char* what;
    int kind;  // 0 missing, 1 folder, 2 file
    mode_t mode;
    uid_t owner;
    Verdict verdict;
  } cases[] = {
      {"not made yet", 0, 0, 0, Verdict::kAbsent},
      {"private", 1, 0700, ::geteuid(), Verdict::kOk},
      {"open to others", 1, 0755, ::geteuid(), Verdict::kFix},
      {"a file", 2, 0600, ::geteuid(), Verdict::kFix},
      {"another user's", 1, 0700, kNobody, Verdict::kFix},
  };
  Who me = Who::Me();
  me.uid = ::geteuid();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;
    const std::string path = Path("rt" + std::to_string(n++));
    if (c.kind == 1) fs::create_directory(path);
    if (c.kind == 2) std::ofstream(path).close();
    if (c.kind) {
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    Finding f = CheckRuntimeFolder(path, me);
    EXPECT_EQ(f.verdict, c.verdict) << f.detail;
    EXPECT_EQ(f.fix.empty(), c.verdict != Verdict::kFix) << f.fix;
  }
}

TEST_F(DoctorTest, SettingsFilesAreReadAndTheirFaultsNamed) {
  EXPECT_EQ(CheckSettings(Path("none.ini")).verdict, Verdict::kOk);  // the defaults apply
  EXPECT_EQ(CheckSettings(qxtest::SourcePath("/config/QXUKeyConfig.ini")).verdict, Verdict::kOk);
  EXPECT_EQ(CheckKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini")).verdict, Verdict::kOk);

  Finding missing = CheckKeySettings(Path("none-keys.ini"));
  EXPECT_EQ(missing.verdict, Verdict::kFix);
  EXPECT_NE(missing.detail.find("none-keys.ini"), std::string::npos) << missing.detail;

  // A key settings file with one entry damaged: the entry is named, no value is shown.
  std::ifstream shipped(qxtest::SourcePath("/config/qxukey-keys.ini"));
  std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
  const size_t eq = text.find("=", text.find("\n", text.find("[")));
  ASSERT_NE(eq, std::string::npos);
  const size_t end = text.find('\n', eq);
  const std::string value = text.substr(eq + 1, end - eq - 1);
  text.replace(eq + 1, end - eq - 1, "not-a-value");
  Write("damaged-keys.ini", text);
  Finding damaged = CheckKeySettings(Path("damaged-keys.ini"));
  EXPECT_EQ(damaged.verdict, Verdict::kFix);
  EXPECT_NE(damaged.detail.find("damaged-keys.ini"), std::string::npos) << damaged.detail;
  EXPECT_EQ(damaged.detail.find("not-a-value"), std::string::npos);
  if (value.size() >= 8) {
    EXPECT_EQ(damaged.detail.find(value), std::string::npos);
  }
  EXPECT_FALSE(damaged.fix.empty());

  const std::string unreadable = Path("unreadable-keys.ini");
  fs::copy_file(qxtest::SourcePath("/config/qxukey-keys.ini"), unreadable);
  ::chmod(unreadable.c_str(), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(CheckKeySettings(unreadable).verdict, Verdict::kFix);
  }
}

TEST_F(DoctorTest, ThePkcs11ModuleIsRegisteredWhenP11KitNamesALibraryThatIsThere) {
  const std::string lib = Path("lib/x") , libDir = lib.substr(0, lib.size() - 2);
  struct Case {
    const char* what;
    bool library;
    const char* moduleLine;  // nullptr: no module file of ours
    Verdict verdict;
  } cases[] = {
      {"not installed", false, nullptr, Verdict::kAbsent},
      {"installed, not registered", true, nullptr, Verdict::kFix},
      {"registered by its path", true, "module: @LIB@/libqxukey-pkcs11.so", Verdict::kOk},
      {"registered by its name", true, "module: libqxukey-pkcs11.so", Verdict::kOk},
      {"registered, library gone", false, "module: @LIB@/libqxukey-pkcs11.so", Verdict::kFix},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = "p11-" + std::to_string(n++);
    const std::string modules = Path(base + "/modules/x"), libs = Path(base + "/lib/x");
    const std::string moduleDir = modules.substr(0, modules.size() - 2), libraryDir = libs.substr(0, libs.size() - 2);
    Write(base + "/modules/other.module", "module: libsofthsm2.so\n");
    if (c.library) Write(base + "/lib/" + kModuleLibrary, "");
    if (c.moduleLine) {
      std::string line = c.moduleLine;
      if (size_t at = line.find("@LIB@"); at != std::string::npos) line.replace(at, 5, libraryDir);
      Write(base + "/modules/qxukey.module", "# the bank's key\n" + line + "\n");
    }
    Finding f = CheckPkcs11Module({Path(base + "/none"), moduleDir}, {libraryDir});
    EXPECT_EQ(f.verdict, c.verdict) << f.detail;
    EXPECT_EQ(f.fix.empty(), c.verdict != Verdict::kFix) << f.fix;
  }
}

TEST_F(DoctorTest, AManagerThatDoesNotServeThisSessionIsAFault) {
  Who me = Who::Me();
  Write("proc/4321/status", "Name:\tQXUKeyManager\nUid:\t" + std::to_string(me.uid) + "\n");
  Finding none = CheckManager(me, 200, Path("noproc"));
  EXPECT_EQ(none.verdict, Verdict::kFix);
  EXPECT_NE(none.detail.find("not running"), std::string::npos) << none.detail;
  // One of this user's managers runs, but for another session's runtime folder.
  Finding elsewhere = CheckManager(me, 200, folders_.root() + "/proc");
  EXPECT_EQ(elsewhere.verdict, Verdict::kFix);
  EXPECT_NE(elsewhere.detail.find("4321"), std::string::npos) << elsewhere.detail;
  EXPECT_NE(elsewhere.detail.find(folders_.runtime()), std::string::npos) << elsewhere.detail;
  EXPECT_FALSE(elsewhere.fix.empty());
  Finding monitor = CheckMonitor(me, Path("noproc"));
  EXPECT_EQ(monitor.verdict, Verdict::kFix);
}

}  // namespace
