// The rule that keeps the window thread and the threads at the keys from waiting for each other:
// broken, it ends the program at once and names both places; the keypad's own wait is allowed.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "keys/key_operations.h"
#include "key_test_support.h"
#include "support/thread_rules.h"

namespace qx::test {
namespace {

class ThreadRulesDeathTest : public FakeKeyFixture {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ctx_ = Build();
  }
  void TearDown() override { threads::ClearWindowThread(); }

  Status PinInfo() {
    uint8_t info0 = 0, tries = 0, changed = 0;
    return keyops::GetPinInfo(*ctx_, &info0, &tries, &changed);
  }

  std::shared_ptr<CKeyContext> ctx_;
};

TEST_F(ThreadRulesDeathTest, WindowThreadWaitingForACardMutexEnds) {
  // The key is free: the wait itself is the fault, since any holder could keep it for long.
  EXPECT_DEATH(
      {
        threads::MarkWindowThread();
        PinInfo();
      },
      "the window thread waits for a card mutex at .*key_pin_ops.cpp:[0-9]+ \\(.*GetPinInfo.*; the window thread "
      "was marked at .*thread_rules_test.cpp");
  // Held by another thread: that thread's place is named.
  EXPECT_DEATH(
      {
        std::promise<void> taken;
        std::promise<void> never;
        std::thread holder([&] {
          CCachedCardMutex held(ctx_->CardMutex());
          taken.set_value();
          never.get_future().wait();
        });
        taken.get_future().wait();
        threads::MarkWindowThread();
        PinInfo();
      },
      "the window thread waits for a card mutex at .*GetPinInfo.*; the card mutex was taken at "
      ".*thread_rules_test.cpp");
}

TEST_F(ThreadRulesDeathTest, HolderOfACardMutexWaitingForTheWindowThreadEnds) {
  EXPECT_DEATH(
      {
        CCachedCardMutex held(ctx_->CardMutex());
        threads::BeforeWindowHandOff();
      },
      "a thread that holds a card mutex waits for the window thread at .*thread_rules_test.cpp:[0-9]+.*; the card "
      "mutex was taken at .*thread_rules_test.cpp");
  // A question asked in the middle of an operation, as the key operations would without the rule.
  EXPECT_DEATH(
      {
        CCachedCardMutex held(ctx_->CardMutex());
        ui_.ShowInfo("提示", "text", kLayoutOneButton);
      },
      "waits for the window thread");
}

TEST_F(ThreadRulesDeathTest, KeypadWaitAndWaitsWithoutAKeyAreAllowed) {
  {
    CCachedCardMutex held(ctx_->CardMutex());
    EXPECT_TRUE(threads::HoldsCardMutex());
    threads::KeypadWait atKeypad;
    threads::BeforeWindowHandOff();
  }
  EXPECT_FALSE(threads::HoldsCardMutex());
  threads::BeforeWindowHandOff();
  // The window thread itself hands nothing over, and a thread that is not it may wait for a key.
  threads::MarkWindowThread();
  threads::BeforeWindowHandOff();
  Status st = kScardUnexpected;
  std::thread([&] { st = PinInfo(); }).join();
  EXPECT_EQ(st, kOk);
}

}  // namespace
}  // namespace qx::test
