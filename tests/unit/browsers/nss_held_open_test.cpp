// A browser keeps its database open while the manager registers: NSS's SQLite files are shared with
// locking, and the module list is rewritten whole. Registering completes, and the other process's
// hold on the database ends cleanly.
#include <gtest/gtest.h>
#include <nss.h>
#include <pk11pub.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "browsers/module_path.h"
#include "browsers/nss_module_db.h"
#include "nss_fixture.h"

namespace qx::test {
namespace {

// Runs hold in a child process: true once it holds the database. The child keeps it until Release,
// then lets go and ends with 0 when letting go went well.
class Holder {
 public:
  Holder(const std::function<bool()>& hold, const std::function<bool()>& letGo) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const char held = hold() ? 1 : 0;
      if (::write(ready[1], &held, 1) != 1) ::_exit(3);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(held && letGo() ? 0 : 2);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 0;
    held_ = ::read(ready[0], &held, 1) == 1 && held == 1;
    ::close(ready[0]);
  }
  bool Held() const { return held_; }
  // The child's exit code once it has let go.
  int Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    int st = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~Holder() { Release(); }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

class HeldDatabase : public NssFixture {};

TEST_F(HeldDatabase, RegisteringCompletesWhileAnotherProcessHoldsTheDatabase) {
  NSSInitContext* nss = nullptr;
  sqlite3* certs = nullptr;
  sqlite3* keys = nullptr;
  struct Case {
    const char* what;
    std::function<bool(const std::string& db)> hold;
    std::function<bool()> letGo;
  } cases[] = {
      {"NSS has it open read-write, as a running browser",
       [&](const std::string& db) {
         nss = NSS_InitContext(("sql:" + db).c_str(), "", "", "", nullptr, NSS_INIT_NOROOTINIT);
         PK11SlotInfo* slot = nss != nullptr ? PK11_GetInternalKeySlot() : nullptr;
         if (slot != nullptr) PK11_FreeSlot(slot);
         return slot != nullptr;
       },
       [&] { return NSS_ShutdownContext(nss) == SECSuccess; }},
      {"SQLite's write lock on the certificates and keys, as a browser storing a certificate",
       [&](const std::string& db) {
         return sqlite3_open((db + "/cert9.db").c_str(), &certs) == SQLITE_OK &&
                sqlite3_open((db + "/key4.db").c_str(), &keys) == SQLITE_OK &&
                sqlite3_exec(certs, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_exec(keys, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
       },
       [&] {
         return sqlite3_exec(certs, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_exec(keys, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_close(certs) == SQLITE_OK && sqlite3_close(keys) == SQLITE_OK;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = Db("home" + std::to_string(n++));
    Create(db);
    Add(db, "Root Certs", kOtherModule);
    Holder holder([&] { return c.hold(db); }, c.letGo);
    ASSERT_TRUE(holder.Held());
    const browsers::NssOutcome r = browsers::RegisterModule(db, kModule);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_EQ(Modules(db), (std::map<std::string, std::string>{{"Root Certs", kOtherModule},
                                                               {browsers::kModuleName, kModule}}))
        << RawList(db);
    const qxtest::Result certList = qxtest::Run(qxtest::Foreign({"/usr/bin/certutil", "-L", "-d", "sql:" + db}));
    EXPECT_EQ(certList.exit, 0) << "the database still opens: " << certList.out;
  }
}

}  // namespace
}  // namespace qx::test
