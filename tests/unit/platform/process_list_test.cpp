#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/process.h"
#include "tests/unit/platform/temp_folders.h"

namespace {

std::string Status(const std::string& name, uid_t uid) {
  const std::string u = std::to_string(uid);
  return "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n";
}

TEST(ProcessesOf, ProgramsAreFoundByNameForTheirOwnUserOnly) {
  qx::test::TempFolders folders;
  const std::string root = folders.root() + "/proc";
  // Entries of the process file system: folder name, status file and whether there is one.
  const std::string longName = "QXUKeyManagerLo";  // the kernel keeps 15 characters of a name
  struct Entry {
    const char* folder;
    std::string status;
    bool hasStatus;
  } const entries[] = {
      {"100", Status("QXUKeyManager", 1000), true},
      {"101", Status("QXUKeyManager", 1001), true},
      {"102", Status("QXUKeyMonitor", 1000), true},
      {"103", Status("QXUKeyManagerX", 1000), true},
      {"104", Status(longName, 1000), true},
      {"105", "Name:\nUid:\t1000\t1000\t1000\t1000\n", true},
      {"106", "Uid:\t1000\n", true},
      {"107", "", false},
      {"self", "Name:\tqxukey\nUid:\t1000\n", true},
      {"1x2", Status("QXUKeyManager", 1000), true},
      {"0", Status("QXUKeyManager", 1000), true},
  };
  for (const Entry& e : entries) {
    std::filesystem::create_directories(root + "/" + e.folder);
    if (e.hasStatus) std::ofstream(root + "/" + e.folder + "/status") << e.status;
  }
  struct Query {
    const char* name;
    uid_t uid;
    std::vector<pid_t> pids;
  } const queries[] = {
      {"QXUKeyManager", 1000, {100}},
      {"qxukeymonitor", 1000, {102}},
      {"QXUKeyMonitor", 1001, {}},
      {"QXUKeyManager", 1001, {101}},
      {"QXUKeyManagerLong", 1000, {104}},
      {"qxukey", 1000, {}},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(std::string(q.name) + " of " + std::to_string(q.uid));
    std::vector<pid_t> found = qx::process::ProcessesOf(q.name, q.uid, root);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, q.pids);
  }
  EXPECT_TRUE(qx::process::ProcessesOf("QXUKeyManager", 1000, folders.root() + "/none").empty());
}

// A stat line whose fields after the name are numbered as the kernel numbers them: the start time
// is the 22nd.
std::string StatLine(const std::string& pid, const std::string& name, const std::string& start) {
  std::string line = pid + " (" + name + ") S";
  for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
  return line + " " + start + " 23 24\n";
}

TEST(ProcessIdentity, StartTimeIsReadAfterTheProgramsNameWhateverTheNameHolds) {
  qx::test::TempFolders folders;
  const std::string root = folders.root() + "/proc";
  const struct {
    const char* pid;
    std::string stat;
    bool read;
    uint64_t start;
  } cases[] = {
      {"200", StatLine("200", "firefox-esr", "123456"), true, 123456},
      {"201", StatLine("201", "a) b (c) S 9", "77"), true, 77},
      {"202", StatLine("202", "", "18446744073709551615"), true, UINT64_MAX},
      {"203", StatLine("203", "x", "18446744073709551616"), false, 0},
      {"204", StatLine("204", "x", "12z"), false, 0},
      {"205", "205 (cut) S 4 5 6\n", false, 0},
      {"206", "206 no name at all", false, 0},
      {"207", "", false, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(root + "/" + c.pid);
    std::ofstream(root + "/" + c.pid + "/stat") << c.stat;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    uint64_t start = 0;
    EXPECT_EQ(qx::process::StartTimeOf(std::stoi(c.pid), start, root), c.read);
    EXPECT_EQ(start, c.start);
  }
  uint64_t start = 0;
  EXPECT_FALSE(qx::process::StartTimeOf(999, start, root));
  EXPECT_FALSE(qx::process::StartTimeOf(0, start, root));
}

TEST(ProcessIdentity, ExecutableNameIsTheLinksBaseName) {
  qx::test::TempFolders folders;
  const std::string root = folders.root() + "/proc";
  const struct {
    const char* pid;
    const char* target;
    std::string name;
  } cases[] = {
      {"300", "/usr/lib/chromium/chromium", "chromium"},
      {"301", "/usr/lib/firefox-esr/firefox-esr (deleted)", "firefox-esr"},
      {"302", "qxukey", "qxukey"},
      {"303", "/opt/with space/pkcs11-tool", "pkcs11-tool"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(root + "/" + c.pid);
    std::filesystem::create_symlink(c.target, root + "/" + c.pid + "/exe");
  }
  for (const auto& c : cases) EXPECT_EQ(qx::process::ExecutableNameOf(std::stoi(c.pid), root), c.name) << c.pid;
  EXPECT_EQ(qx::process::ExecutableNameOf(999, root), "");
}

TEST(ProcessIdentity, ARunningProcessHasItsStartTimeAndProgramName) {
  uint64_t mine = 0, parents = 0;
  ASSERT_TRUE(qx::process::StartTimeOf(::getpid(), mine));
  ASSERT_TRUE(qx::process::StartTimeOf(::getppid(), parents));
  EXPECT_LE(parents, mine);  // the parent started first
  EXPECT_EQ(qx::process::ExecutableNameOf(::getpid()), "platform_tests");
}

}  // namespace
