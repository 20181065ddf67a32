// qxukey browsers, with a home of the test's own: the module registered in, and taken out of, the
// user's NSS database as modutil (NSS's own program) then lists it, what each mode prints and its
// exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../common/foreign_program.h"
#include "../common/system_env.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;
namespace fs = std::filesystem;

const std::string kModule = qxtest::BuildPath("/lib/libqxukey-pkcs11.so");

class BrowsersCommand : public ::testing::Test {
 protected:
  std::string Db() const { return env_.Home() + "/.pki/nssdb"; }
  static Result Browsers(std::vector<std::string> args) {
    args.insert(args.begin(), {Bin("qxukey"), "browsers"});
    return qxtest::Run(args);
  }
  // The entry for a browser in the command's JSON.
  static nlohmann::json Entry(const std::string& out, const std::string& browser) {
    const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    if (doc.is_discarded()) return nullptr;
    for (const auto& b : doc.value("browsers", nlohmann::json::array()))
      if (b.value("browser", "") == browser) return b;
    return nullptr;
  }
  std::string ModutilList() const { return qxtest::Run(Foreign({"/usr/bin/modutil", "-list", "-dbdir", "sql:" + Db()})).out; }

  SystemEnv env_;
};

TEST_F(BrowsersCommand, RegistersTellsWhereAndUnregistersInTheUsersDatabase) {
  struct Step {
    const char* mode;
    const char* change;  // nullptr for --status
    bool registered;
  } steps[] = {
      {"--status", nullptr, false},  {"--register", "added", true}, {"--register", "none", true},
      {"--status", nullptr, true},   {"--unregister", "removed", false}, {"--unregister", "none", false},
      {"--status", nullptr, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.mode);
    const Result r = Browsers({s.mode, "--json"});
    const nlohmann::json chromium = Entry(r.out, "chromium");
    const nlohmann::json firefox = Entry(r.out, "firefox-esr");
    ASSERT_TRUE(chromium.is_object() && firefox.is_object()) << r.out;
    EXPECT_EQ(chromium["where"], "sql:" + Db());
    EXPECT_EQ(chromium["registered"], s.registered);
    EXPECT_EQ(chromium["library"], s.registered ? kModule : "");
    if (s.change) {
      EXPECT_EQ(r.exit, 0) << r.out;
      EXPECT_EQ(chromium["change"], s.change);
      EXPECT_EQ(firefox["change"], "none");  // the policy is the install's
    } else {
      // 0 only when every installed browser loads the module.
      const bool seen = (chromium["registered"] || !chromium["installed"]) && (firefox["registered"] || !firefox["installed"]);
      EXPECT_EQ(r.exit, seen ? 0 : 1) << r.out;
    }
    const std::string listed = ModutilList();
    EXPECT_EQ(listed.find("QXUKey") != std::string::npos, s.registered) << listed;
    if (s.registered) {
      EXPECT_NE(listed.find("library name: " + kModule), std::string::npos) << listed;
    }
  }
  // Without --json: one line per fact.
  const Result text = Browsers({"--status"});
  EXPECT_NE(text.out.find("browser: chromium"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("where: sql:" + Db()), std::string::npos) << text.out;
}

TEST_F(BrowsersCommand, ABadLineOrHelpChangesNothingAndAFailureIsTold) {
  struct Case {
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {{}, 2},
      {{"--register", "--unregister"}, 2},
      {{"--status", "chromium"}, 2},
      {{"--register", "--help"}, 0},
      {{"-h", "--unregister"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(Browsers(c.args).exit, c.exit);
    EXPECT_FALSE(fs::exists(env_.Home() + "/.pki")) << "nothing was made";
  }
  // The database's place holds a file: nothing can be registered there.
  fs::create_directories(env_.Home() + "/.pki");
  std::ofstream(Db()) << "not a database";
  const Result r = Browsers({"--register", "--json"});
  EXPECT_EQ(r.exit, 7) << r.out;
  EXPECT_NE(Entry(r.out, "chromium").value("error", "").find("not a folder"), std::string::npos) << r.out;
}

}  // namespace
