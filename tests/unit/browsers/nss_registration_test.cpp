// Our module in a user's NSS database, whatever the database held before: one entry, named QXUKey,
// with this module's path and the FRIENDLY flag, and nobody else's module touched.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "browsers/module_path.h"
#include "browsers/nss_module_db.h"
#include "nss_fixture.h"

namespace qx::test {
namespace {

using browsers::NssChange;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class NssRegistration : public NssFixture {};

TEST_F(NssRegistration, LeavesOneFriendlyEntryWithTheModulesPathAndOthersAsTheyWere) {
  struct Case {
    const char* what;
    std::function<void(NssRegistration&, const std::string& db)> before;
    NssChange change;
    std::map<std::string, std::string> others;  // modules that stay beside ours
    bool wasRegistered = false;
  } cases[] = {
      {"no database yet", [](NssRegistration&, const std::string&) {}, NssChange::kAdded, {}},
      {"an empty database", [](NssRegistration&, const std::string& db) { Create(db); }, NssChange::kAdded, {}},
      {"registered already",
       [](NssRegistration&, const std::string& db) { ASSERT_TRUE(browsers::RegisterModule(db, kModule).ok); },
       NssChange::kNone, {}, true},
      {"registered under an old path that is gone",
       [](NssRegistration& t, const std::string& db) {
         Create(db);
         const std::string old = t.CopyOfModule("old-install");
         Add(db, browsers::kModuleName, old);
         fs::remove(old);
       },
       NssChange::kCorrected, {}},
      {"registered under an old path still there",
       [](NssRegistration& t, const std::string& db) {
         Create(db);
         Add(db, browsers::kModuleName, t.CopyOfModule("old-install"));
       },
       NssChange::kCorrected, {}},
      {"our library added by hand under another name",
       [](NssRegistration& t, const std::string& db) {
         Create(db);
         Add(db, "Bank key", t.CopyOfModule("by-hand"));
       },
       NssChange::kCorrected, {}},
      {"another module", [](NssRegistration&, const std::string& db) {
         Create(db);
         Add(db, "Root Certs", kOtherModule);
       },
       NssChange::kAdded, {{"Root Certs", kOtherModule}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = "home" + std::to_string(n++);
    const std::string db = Db(home);
    c.before(*this, db);
    const bool existed = fs::exists(db + "/pkcs11.txt");
    const std::string listBefore = existed ? FileText(db + "/pkcs11.txt") : "";
    EXPECT_EQ(browsers::ReadModuleState(db, kModule).registered, c.wasRegistered);

    const browsers::NssOutcome r = browsers::RegisterModule(db, kModule);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.change, c.change);
    EXPECT_EQ(r.databaseExisted, existed);

    std::map<std::string, std::string> expected = c.others;
    expected[browsers::kModuleName] = kModule;
    EXPECT_EQ(Modules(db), expected) << RawList(db);
    EXPECT_NE(SpecOf(db, browsers::kModuleName).find("slotFlags=PublicCerts"), std::string::npos) << RawList(db);
    EXPECT_TRUE(browsers::ReadModuleState(db, kModule).registered);
    if (c.change == NssChange::kNone) {
      EXPECT_EQ(FileText(db + "/pkcs11.txt"), listBefore);
    }
    if (!existed) {
      EXPECT_EQ(Mode(db), 0700u);
      EXPECT_EQ(Mode(Home(home) + "/.pki"), 0700u);
      // Made whole, as a browser would have made it.
      EXPECT_EQ(qxtest::Run(qxtest::Foreign({"/usr/bin/certutil", "-L", "-d", "sql:" + db})).exit, 0);
      EXPECT_EQ(FileText(db + "/pkcs11.txt").find("noCertDB"), std::string::npos) << FileText(db + "/pkcs11.txt");
    }
  }
}

TEST_F(NssRegistration, UnregisteringTakesOutOnlyOurEntries) {
  const std::string db = Db("home");
  // No database: nothing to take out, and none is made.
  browsers::NssOutcome r = browsers::UnregisterModule(db);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.change, NssChange::kNone);
  EXPECT_FALSE(fs::exists(db));

  Create(db);
  Add(db, "Root Certs", kOtherModule);
  Add(db, "Bank key", CopyOfModule("by-hand"));
  ASSERT_TRUE(browsers::RegisterModule(db, kModule).ok);
  r = browsers::UnregisterModule(db);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.change, NssChange::kRemoved);
  EXPECT_EQ(Modules(db), (std::map<std::string, std::string>{{"Root Certs", kOtherModule}}));
  const browsers::NssState s = browsers::ReadModuleState(db, kModule);
  EXPECT_TRUE(s.ok && s.database && !s.registered && s.ours.empty());

  r = browsers::UnregisterModule(db);
  EXPECT_TRUE(r.ok && r.change == NssChange::kNone);
}

TEST_F(NssRegistration, ReadingTheStateMakesNoDatabaseAndNamesWhatIsThere) {
  const std::string db = Db("home");
  browsers::NssState s = browsers::ReadModuleState(db, kModule);
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.database || s.registered);
  EXPECT_FALSE(fs::exists(Home("home") + "/.pki"));

  Create(db);
  const std::string old = CopyOfModule("old-install");
  Add(db, browsers::kModuleName, old);
  s = browsers::ReadModuleState(db, kModule);
  EXPECT_TRUE(s.ok && s.database);
  EXPECT_FALSE(s.registered);
  ASSERT_EQ(s.ours.size(), 1u);
  EXPECT_EQ(s.ours[0].library, old);
  EXPECT_TRUE(s.ours[0].loads);
  EXPECT_TRUE(browsers::ReadModuleState(db, old).registered);
}

TEST_F(NssRegistration, FailuresSayWhyAndLeaveTheDatabaseAsItWas) {
  const std::string empty = Db("empty"), inPlace = Db("in-place");
  Create(empty);
  Create(inPlace);
  const std::string old = CopyOfModule("old-install");
  Add(inPlace, browsers::kModuleName, old);
  const std::string fileForFolder = Home("file") + "/nssdb";
  fs::create_directories(Home("file"));
  std::ofstream(fileForFolder) << "not a folder";
  const std::string notLoadable = Home("broken") + "/libqxukey-pkcs11.so";
  fs::create_directories(Home("broken"));
  std::ofstream(notLoadable) << "not a library";
  struct Case {
    const char* what;
    std::string db, module, said;
  } cases[] = {
      {"a relative module path", inPlace, "lib/libqxukey-pkcs11.so", "absolute"},
      {"a path NSS's module list cannot hold", inPlace, Home("a\"b") + "/libqxukey-pkcs11.so", "without quotes"},
      {"a module that is not there", inPlace, Home("nowhere") + "/libqxukey-pkcs11.so", "No such file"},
      {"a module NSS cannot load", empty, notLoadable, "NSS could not load"},
      {"a module NSS cannot load in place of ours", inPlace, notLoadable, "NSS could not add"},
      {"a database folder that is a file", fileForFolder, kModule, "not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const browsers::NssOutcome r = browsers::RegisterModule(c.db, c.module);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.said), std::string::npos) << r.error;
  }
  // The entry in place stays, or is put back, when the new one cannot take its place.
  EXPECT_EQ(Modules(inPlace), (std::map<std::string, std::string>{{browsers::kModuleName, old}}));
  EXPECT_TRUE(Modules(empty).empty()) << RawList(empty);
}

}  // namespace
}  // namespace qx::test
