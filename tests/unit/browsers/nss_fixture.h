#pragma once
// NSS databases in a folder of the test's own, read back with modutil, and this build's module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "tests/system/broker/processes.h"
#include "tests/system/common/foreign_program.h"
#include "tests/unit/platform/temp_folders.h"

namespace qx::test {

namespace fs = std::filesystem;

// The module built with this tree: no manager runs for the test's runtime folder, so it loads with
// its one empty slot.
inline constexpr char kModule[] = QXUKEY_MODULE_FILE;
inline constexpr char kOtherModule[] = QXUKEY_OTHER_MODULE;

class NssFixture : public ::testing::Test {
 public:
  std::string Home(const std::string& name) { return folders_.root() + "/" + name; }
  std::string Db(const std::string& home) { return Home(home) + "/.pki/nssdb"; }

  static qxtest::Result Modutil(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/modutil");
    args.push_back("-force");  // asks nobody to close the browser first
    return qxtest::Run(qxtest::Foreign(args));
  }
  static void Create(const std::string& db) {
    fs::create_directories(db);
    ASSERT_EQ(Modutil({"-create", "-dbdir", "sql:" + db}).exit, 0);
  }
  static void Add(const std::string& db, const std::string& name, const std::string& library) {
    const qxtest::Result r = Modutil({"-add", name, "-libfile", library, "-dbdir", "sql:" + db});
    ASSERT_EQ(r.exit, 0) << r.out;
  }
  // modutil's raw list: one module spec a line.
  static std::string RawList(const std::string& db) { return Modutil({"-rawlist", "-dbdir", "sql:" + db}).out; }
  // Name -> library of every module of the database but NSS's own.
  static std::map<std::string, std::string> Modules(const std::string& db) {
    std::map<std::string, std::string> out;
    std::istringstream lines(RawList(db));
    const std::regex entry("library=\"([^\"]+)\" name=\"([^\"]+)\"");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, m, entry)) out[m[2]] = m[1];
    return out;
  }
  static std::string SpecOf(const std::string& db, const std::string& name) {
    std::istringstream lines(RawList(db));
    for (std::string line; std::getline(lines, line);)
      if (line.find("name=\"" + name + "\"") != std::string::npos) return line;
    return "";
  }
  // A copy of the module in another folder, as an earlier install would have left it.
  std::string CopyOfModule(const std::string& folder) {
    const std::string dir = Home(folder);
    fs::create_directories(dir);
    fs::copy_file(kModule, dir + "/libqxukey-pkcs11.so", fs::copy_options::overwrite_existing);
    return dir + "/libqxukey-pkcs11.so";
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TempFolders folders_;
};

}  // namespace qx::test
