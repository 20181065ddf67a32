#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace
