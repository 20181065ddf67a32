// The change-PIN thread: what the customer is told for each outcome at the keypad, and the thread's
// prompt, buttons and message around a change on an emulated key.
#include <gtest/gtest.h>

#include "keys/change_pin_thread.h"
#include "keys/key_operations.h"
#include "emulator/virtual_key.h"
#include "tests/unit/presence/key_presence_support.h"

namespace {

using namespace qx;

TEST(ChangePinMessage, EveryOutcomeHasItsText) {
  struct Case {
    Status status;
    uint32_t tries;
    const char* text;
  } const cases[] = {
      {kOk, 0, "修改PIN码成功，请牢记您的PIN码"},
      {kScardCancelledByUser, 0, "修改PIN码已取消"},
      {kScardInvalidChv, 1, "原密码不正确，修改PIN码失败，您只可以再尝试[1]次，若失败USB KEY将被锁定"},
      {kScardInvalidChv, 2, "原密码不正确，修改PIN码失败，您还可以尝试[2]次"},
      {kScardInvalidChv, 9, "原密码不正确，修改PIN码失败，您还可以尝试[9]次"},
      {kScardInvalidChv, 0, "原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行"},
      {kScardChvBlocked, 0, "原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行"},
      {kScardUnexpected, 0, "USB KEY被移除、密码锁定或未知异常，操作未能完成"},
      {kScardTimeout, 0, "修改USB KEY密码失败"},
      {1, 0, "修改USB KEY密码失败"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChangePinMessage(c.status, c.tries), c.text) << std::hex << c.status << " " << c.tries;
}

class ChangePinThreadTest : public test::EmulatedKeysFixture {};

TEST_F(ChangePinThreadTest, WrongOldPinNamesTheTriesLeftAndTheCustomersChangeUsesMode2) {
  Plug("alpha");
  std::shared_ptr<CKeyContext> ctx = CKeyContext::Build(emu::VirtualDevicePath("alpha").c_str(), services_);
  clock_.Type("alpha", "99999999#13572468");
  CChangePinThreads threads;
  threads.Start(ctx, false);
  threads.Start(nullptr, true);  // nothing to change: no thread
  threads.Join();
  EXPECT_EQ(threads.Running(), 0);
  ASSERT_EQ(ui_.prompts, (std::vector<int>{kPromptChangePin}));
  EXPECT_EQ(ui_.open, 0);
  EXPECT_EQ(ui_.buttons, (std::vector<bool>{false, true}));
  const std::vector<std::string> messages = ui_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  uint8_t info0 = 0, tries = 0, changed = 0;
  ASSERT_EQ(keyops::GetPinInfo(*ctx, &info0, &tries, &changed), kOk);
  EXPECT_EQ(messages[0], "提示|" + ChangePinMessage(kScardInvalidChv, tries));
  EXPECT_NE(messages[0].find("[" + std::to_string(tries) + "]"), std::string::npos);
}

TEST_F(ChangePinThreadTest, KeyPulledDuringTheChangeIsToldAndItsContextOutlivesTheList) {
  Plug("alpha");
  std::shared_ptr<CKeyContext> ctx = CKeyContext::Build(emu::VirtualDevicePath("alpha").c_str(), services_);
  std::weak_ptr<CKeyContext> weak = ctx;
  Unplug("alpha");
  CChangePinThreads threads;
  threads.Start(std::move(ctx), true);
  threads.Join();
  EXPECT_TRUE(weak.expired());  // let go once the thread ended
  EXPECT_EQ(ui_.Messages(), (std::vector<std::string>{"提示|" + ChangePinMessage(kScardUnexpected, 0)}));
  EXPECT_EQ(ui_.buttons, (std::vector<bool>{false, true}));
}

}  // namespace
