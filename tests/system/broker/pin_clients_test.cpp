// Several client programs on one emulated key through a real manager: a PIN typed on the key's keypad
// for one program does not serve another, whose keypad verification waits for the keypad again, while
// the PIN state is answered at once to anyone who asks meanwhile.
#include <gtest/gtest.h>

#include <string>

#include "../common/system_env.h"

namespace {

using namespace qxtest;

const std::string kNotVerified = std::to_string(0x8010006Au);

std::string Waiting() { return JsonField(Run({Bin("qxukey-emu"), "status", "k1", "--json"}).out, "waiting"); }

// Waits until the key waits at its keypad for program, or program ended without it.
bool AtKeypadFor(Program& program) {
  return Eventually([&] { return Waiting() == "keypad-verify" || !program.Running(); }) &&
         Waiting() == "keypad-verify" && program.Running();
}

bool Type() { return Run({Bin("qxukey-emu"), "keypad", "k1"}, std::string(kTestPin) + "\n").exit == 0; }

TEST(PinClients, AKeypadVerificationServesOnlyTheProgramThatAskedForIt) {
  SystemEnv env;
  ASSERT_TRUE(env.CreateKey("k1", false, true));
  ASSERT_TRUE(env.StartEmulator({"k1"}));
  ASSERT_TRUE(env.StartManager(1)) << ReadFile(env.ManagerLog());
  ASSERT_EQ(env.Q({"pin-info"}).exit, 0);  // as a browser asks for the token's state before its login

  Program first({Bin("qxukey"), "--json", "verify-pin", "--keypad"}, env.Path("first.log"));
  ASSERT_TRUE(AtKeypadFor(first)) << ReadFile(env.Path("first.log"));
  ASSERT_TRUE(Type());
  EXPECT_EQ(first.WaitExit(), 0) << ReadFile(env.Path("first.log"));

  // Another program's keypad verification is not answered on the first's: the key asks again.
  Program second({Bin("qxukey"), "--json", "verify-pin", "--keypad"}, env.Path("second.log"));
  ASSERT_TRUE(AtKeypadFor(second)) << "answered without the keypad: " << ReadFile(env.Path("second.log"));
  // Meanwhile a third program's question about the PIN is answered while the keypad still waits.
  Result info = env.Q({"pin-info"});
  EXPECT_EQ(info.exit, 0) << info.out;
  EXPECT_EQ(Waiting(), "keypad-verify");
  EXPECT_TRUE(second.Running());
  ASSERT_TRUE(Type());
  EXPECT_EQ(second.WaitExit(), 0) << ReadFile(env.Path("second.log"));

  // A program that has not verified signs on nobody's verification; one that verifies on the keypad
  // within its own run signs.
  const std::string data = std::string(70, 'a');
  Result refused = env.Q({"sign", "QXUKEY-RSA", "--hex", data});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(JsonField(refused.out, "status"), kNotVerified) << refused.out;
  Program signer({Bin("qxukey"), "--json", "sign", "QXUKEY-RSA", "--hex", data, "--keypad"}, env.Path("sign.log"));
  ASSERT_TRUE(AtKeypadFor(signer)) << ReadFile(env.Path("sign.log"));
  ASSERT_TRUE(Type());
  EXPECT_EQ(signer.WaitExit(), 0) << ReadFile(env.Path("sign.log"));
  EXPECT_EQ(JsonField(ReadFile(env.Path("sign.log")), "output").size(), 512u);
}

}  // namespace
