// The manager stopped while a request waits for the customer at the key's keypad: the real
// processes (the emulator serving the key, the windowed QXUKeyManager on no display, a qxukey client
// waiting at the keypad). The wait ends as cancelled and the manager ends in order, whichever way it
// was stopped; under the sanitizers a request that reached the destroyed windows ends it with an
// error instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "../common/system_env.h"

namespace {

using namespace qxtest;

class StopAtKeypadTest : public ::testing::Test {
 public:
  StopAtKeypadTest() : control_(env_.Path("control")) {
    ::mkdir(control_.c_str(), 0700);
    ::setenv("QXUKEY_TEST_CONTROL", control_.c_str(), 1);
  }
  ~StopAtKeypadTest() override { ::unsetenv("QXUKEY_TEST_CONTROL"); }

  bool WaitingAtKeypad(const std::string& key) const {
    return JsonField(qxtest::Run({Bin("qxukey-emu"), "status", key, "--json"}).out, "waiting") == "keypad-verify";
  }
  void Put(const std::string& file) const {
    const std::string tmp = control_ + "/." + file;
    std::ofstream(tmp, std::ios::trunc) << "1\n";
    ASSERT_EQ(std::rename(tmp.c_str(), (control_ + "/" + file).c_str()), 0);
  }

  SystemEnv env_;
  std::string control_;
};

struct Stop {
  const char* name;
  std::function<void(StopAtKeypadTest&, SystemEnv&)> stop;
  // The status the waiting client is answered with; 0 when the key itself is gone first (its reports
  // fail, or the wait is ended: either answer is right then).
  uint32_t status;
};

TEST_F(StopAtKeypadTest, StoppingTheManagerDuringAKeypadWaitAnswersItCancelledAndEndsInOrder) {
  const Stop stops[] = {
      {"SIGTERM", [](StopAtKeypadTest&, SystemEnv& e) { e.manager->Kill(SIGTERM); }, 0x8010006Eu},
      {"the tray's exit", [](StopAtKeypadTest& t, SystemEnv&) { t.Put("quit"); }, 0x8010006Eu},
      {"the last key pulled",
       [](StopAtKeypadTest&, SystemEnv&) { ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "unplug", "k1"}).exit, 0); }, 0},
  };
  ASSERT_TRUE(env_.CreateKey("k1"));
  ASSERT_TRUE(env_.StartEmulator({"k1"}));
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.name);
    if (!env_.Plugged("k1")) {
      ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "plug", "k1"}).exit, 0);
    }
    ASSERT_TRUE(env_.StartManager(1)) << ReadFile(env_.ManagerLog());
    const std::string log = env_.Path(std::string("verify-") + std::to_string(&s - stops) + ".log");
    Program verify({Bin("qxukey"), "--json", "--timeout", "120000", "verify-pin", "--keypad"}, log);
    ASSERT_TRUE(Eventually([&] { return WaitingAtKeypad("k1"); }, 60));

    s.stop(*this, env_);
    EXPECT_EQ(env_.manager->WaitExit(), 0) << ReadFile(env_.ManagerLog());
    EXPECT_FALSE(env_.manager->Signaled()) << ReadFile(env_.ManagerLog());
    // Answered before the manager went: not left to find the manager gone.
    EXPECT_EQ(verify.WaitExit(), 1) << ReadFile(log);
    if (s.status != 0) {
      EXPECT_EQ(JsonField(ReadFile(log), "status"), std::to_string(s.status)) << ReadFile(log);
    }
    // The customer gives up at the key, which is left ready for the next manager.
    qxtest::Run({Bin("qxukey-emu"), "keypad", "k1", "--cancel"});
  }
}

}  // namespace
