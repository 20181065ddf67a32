// The manager keeps answering while a key waits for the customer: real processes (the emulator
// serving keys, the windowed QXUKeyManager on no display, qxukey clients), the manager's questions
// held open and answered through its test control until the test has seen the others served.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "../common/system_env.h"

namespace {

using namespace qxtest;

constexpr char kRetryQuestion[] = "您的PIN码输入有误，还有5次机会";
constexpr char kLockedMessage[] = "您的PIN码输入错误次数已超限";

// Waits up to a minute for pred: the windows of a loaded machine take their time.
template <typename Pred>
bool WaitFor(Pred pred) {
  return Eventually(pred, 60);
}

class BusyKeyProgramTest : public ::testing::Test {
 protected:
  BusyKeyProgramTest() : control_(env_.Path("control")) {
    ::mkdir(control_.c_str(), 0700);
    ::setenv("QXUKEY_TEST_CONTROL", control_.c_str(), 1);
  }
  ~BusyKeyProgramTest() override { ::unsetenv("QXUKEY_TEST_CONTROL"); }

  // Whether a dialog of that object name whose message holds text has been asked.
  bool Shown(const std::string& name, const std::string& text) const {
    std::ifstream f(control_ + "/shown");
    for (std::string line; std::getline(f, line);)
      if (line.rfind(name + "\t", 0) == 0 && line.find(text) != std::string::npos) return true;
    return false;
  }
  // Made beside and renamed into place, so that the manager never reads half a file.
  void Put(const std::string& file, const std::string& content) const {
    const std::string tmp = control_ + "/." + file;
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << content;
    }
    ASSERT_EQ(std::rename(tmp.c_str(), (control_ + "/" + file).c_str()), 0);
  }
  void Answer(const std::string& name, const std::string& button, const std::string& text = "") const {
    Put(name + ".answer", button + "\n" + text + "\n");
  }
  void Click(int button) const { Put("click", std::to_string(button) + "\n"); }

  bool Emu(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> all = {Bin("qxukey-emu")};
    all.insert(all.end(), args.begin(), args.end());
    return qxtest::Run(all, input).exit == 0;
  }
  bool WaitingAtKeypad(const std::string& key) const {
    return JsonField(qxtest::Run({Bin("qxukey-emu"), "status", key, "--json"}).out, "waiting") == "keypad-verify";
  }
  std::string KeyCount() const { return JsonField(env_.Q({"list"}).out, "count"); }

  // A keypad verification on key, with the wrong PIN typed: the manager's question is then open.
  std::unique_ptr<Program> VerifyOnKeypadWithAWrongPin(const std::string& key, const char* question) {
    auto verify = std::make_unique<Program>(
        std::vector<std::string>{Bin("qxukey"), "--json", "--timeout", "120000", "--key", KeyId(key), "verify-pin",
                                 "--keypad"},
        env_.Path("verify.log"));
    EXPECT_TRUE(WaitFor([&] { return WaitingAtKeypad(key); }));
    EXPECT_TRUE(Emu({"keypad", key}, "11111111\n"));
    EXPECT_TRUE(WaitFor([&] { return Shown("show_info_dialog", question); })) << ReadFile(env_.ManagerLog());
    return verify;
  }

  SystemEnv env_;
  std::string control_;
};

TEST_F(BusyKeyProgramTest, KeyPulledAndPluggedAgainAtTheRetryQuestionLeavesEveryRequestAnswered) {
  ASSERT_TRUE(env_.CreateKey("k1"));
  ASSERT_TRUE(env_.CreateKey("k2"));
  ASSERT_TRUE(env_.StartEmulator({"k1", "k2"}));
  ASSERT_TRUE(env_.StartManager(2)) << ReadFile(env_.ManagerLog());
  std::unique_ptr<Program> verify = VerifyOnKeypadWithAWrongPin("k1", kRetryQuestion);

  ASSERT_TRUE(Emu({"unplug", "k1"}));
  ASSERT_TRUE(WaitFor([&] { return KeyCount() == "1"; }));
  ASSERT_TRUE(Emu({"plug", "k1"}));
  ASSERT_TRUE(WaitFor([&] { return KeyCount() == "2"; }));
  EXPECT_EQ(env_.Q({"--key", KeyId("k2"), "hello"}).exit, 0);
  EXPECT_EQ(env_.Q({"--key", KeyId("k1"), "pin-info"}).exit, 0);
  EXPECT_EQ(env_.Q({"--key", KeyId("k2"), "pin-info"}).exit, 0);

  // The question still waits for the customer; declined, the verification is answered too.
  Answer("show_info_dialog", "cancel");
  EXPECT_EQ(verify->WaitExit(), 1) << ReadFile(env_.Path("verify.log"));
  EXPECT_TRUE(env_.manager->Running());
}

TEST_F(BusyKeyProgramTest, RenameAtTheRetryQuestionAndTheVerificationBothFinish) {
  ASSERT_TRUE(env_.CreateKey("k1"));
  ASSERT_TRUE(env_.StartEmulator({"k1"}));
  ASSERT_TRUE(env_.StartManager(1)) << ReadFile(env_.ManagerLog());
  std::unique_ptr<Program> verify = VerifyOnKeypadWithAWrongPin("k1", kRetryQuestion);

  Click(1000);  // "修改KEY名称"
  ASSERT_TRUE(WaitFor([&] { return Shown("name_dialog", ""); }));
  Answer("name_dialog", "ok", "Renamed");
  ASSERT_TRUE(WaitFor([&] { return Shown("information_box", "KEY名称修改成功"); })) << ReadFile(env_.ManagerLog());
  Answer("information_box", "ok");
  EXPECT_EQ(JsonField(env_.Q({"list"}).out, "label"), "Renamed");

  Answer("show_info_dialog", "cancel");
  EXPECT_EQ(verify->WaitExit(), 1) << ReadFile(env_.Path("verify.log"));
  EXPECT_EQ(JsonField(ReadFile(env_.Path("verify.log")), "status"), std::to_string(0x8010002Au));
}

TEST_F(BusyKeyProgramTest, BlockedKeyAnswersOtherRequestsWhileTheLockedMessageIsOpen) {
  ASSERT_TRUE(env_.CreateKey("k1"));
  ASSERT_TRUE(env_.StartEmulator({"k1"}));
  ASSERT_TRUE(env_.StartManager(1)) << ReadFile(env_.ManagerLog());
  // Wrong PINs from a client leave one try for the keypad.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(env_.Q({"--pin-stdin", "verify-pin"}, "11112222\n").exit, 1);
  std::unique_ptr<Program> verify = VerifyOnKeypadWithAWrongPin("k1", kLockedMessage);

  Result info = env_.Q({"pin-info"});
  EXPECT_EQ(info.exit, 0) << info.out;
  EXPECT_EQ(JsonField(info.out, "tries_left"), "0") << info.out;

  Answer("show_info_dialog", "ok");
  EXPECT_EQ(verify->WaitExit(), 1) << ReadFile(env_.Path("verify.log"));
}

}  // namespace
