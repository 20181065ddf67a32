// A real QXUKeyManager with a home of the test's own registers this build's module in the user's NSS
// database at every start, where Chromium reads it: modutil, NSS's own program, lists it.
#include <gtest/gtest.h>

#include <filesystem>

#include "browsers/nss_module_db.h"
#include "tests/system/common/foreign_program.h"
#include "tests/system/common/system_env.h"
#include "tests/system/common/trace_lines.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;
namespace fs = std::filesystem;

const std::string kModule = qxtest::BuildPath("/lib/libqxukey-pkcs11.so");

class ManagerRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    log_ = qx::msgbus::Window::Register("QXXLOG_RECV_WND", "", &error);
    ASSERT_TRUE(log_) << error;
  }
  std::string Db() const { return env_.Home() + "/.pki/nssdb"; }
  std::string List() const { return qxtest::Run(Foreign({"/usr/bin/modutil", "-list", "-dbdir", "sql:" + Db()})).out; }
  // One start of the manager, until its registration is traced with traced; then its end.
  void StartAndStop(const std::string& traced) {
    ASSERT_TRUE(env_.StartManager(0)) << ReadFile(env_.ManagerLog());
    EXPECT_TRUE(TraceHolds(*log_, traced)) << traced << "\n" << ReadFile(env_.ManagerLog());
    env_.manager.reset();
  }

  SystemEnv env_;
  std::unique_ptr<qx::msgbus::Window> log_;
};

TEST_F(ManagerRegistration, EveryStartLeavesTheModuleOnceInTheUsersDatabase) {
  const std::string where = kModule + " added to sql:" + Db();
  StartAndStop(where);
  std::string listed = List();
  EXPECT_NE(listed.find("QXUKey\n\tlibrary name: " + kModule), std::string::npos) << listed;
  EXPECT_EQ(fs::status(Db()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second start adds nothing.
  const std::string before = ReadFile(Db() + "/pkcs11.txt");
  StartAndStop(kModule + " in sql:" + Db() + " already");
  EXPECT_EQ(ReadFile(Db() + "/pkcs11.txt"), before);

  // An older install's module and another device: ours is put right, the other stays.
  fs::create_directories(env_.Path("old"));
  fs::copy_file(kModule, env_.Path("old/libqxukey-pkcs11.so"));
  ASSERT_TRUE(qx::browsers::UnregisterModule(Db()).ok);
  ASSERT_TRUE(qx::browsers::RegisterModule(Db(), env_.Path("old/libqxukey-pkcs11.so")).ok);
  const Result other = qxtest::Run(Foreign({"/usr/bin/modutil", "-add", "Other device", "-libfile", QXUKEY_OTHER_MODULE,
                                    "-dbdir", "sql:" + Db(), "-force"}));
  ASSERT_EQ(other.exit, 0) << other.out;
  StartAndStop("in place of " + env_.Path("old/libqxukey-pkcs11.so"));
  listed = List();
  EXPECT_NE(listed.find("QXUKey\n\tlibrary name: " + kModule), std::string::npos) << listed;
  EXPECT_EQ(listed.find("old/libqxukey-pkcs11.so"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Other device\n\tlibrary name: " QXUKEY_OTHER_MODULE), std::string::npos) << listed;
}

}  // namespace
