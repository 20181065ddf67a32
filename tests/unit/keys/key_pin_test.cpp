#include <cstring>
#include <thread>

#include "keys/key_operations.h"
#include "key_test_support.h"

namespace qx::test {
namespace {

const std::string kLocked = "您的PIN码输入错误次数已超限，USB KEY被锁定，\r\n请联系发卡行";

ByteBuffer Bytes(const std::string& s) { return ByteBuffer(s.begin(), s.end()); }

class KeyPinTest : public FakeKeyFixture {
 protected:
  void SetUp() override { ctx_ = Build(); }

  Status Verify(const std::string& pin, uint32_t* tries = nullptr) {
    uint32_t t = 0;
    Status r = keyops::VerifyPin(*ctx_, reinterpret_cast<const uint8_t*>(pin.data()),
                                 static_cast<uint32_t>(pin.size()), tries ? tries : &t);
    return r;
  }
  Status VerifyOnKeypad(uint32_t* tries) { return keyops::VerifyPin(*ctx_, nullptr, 0, tries); }

  std::shared_ptr<CKeyContext> ctx_;
};

TEST_F(KeyPinTest, PinInfoTellsTriesAndWhetherTheFactoryPinWasChanged) {
  struct Case {
    uint8_t state;
    uint8_t tries;
    uint8_t changed;
  } cases[] = {{0x00, 6, 0}, {0x80, 6, 1}, {0x7F, 2, 0}, {0xC1, 1, 1}};
  for (const Case& c : cases) {
    key_->binaries[0x5003] = {c.state};
    key_->triesLeft = c.tries;
    uint8_t info0 = 0, tries = 0, changed = 9;
    ASSERT_EQ(keyops::GetPinInfo(*ctx_, &info0, &tries, &changed), kOk);
    EXPECT_EQ(info0, 1);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(changed, c.changed) << int(c.state);
  }
  uint8_t a, b;
  EXPECT_EQ(keyops::GetPinInfo(*ctx_, &a, &b, nullptr), kScardInvalidValue);
}

TEST_F(KeyPinTest, RememberedVerificationSparesOnlyTheKeypadEntryUntilASignatureUsesIt) {
  key_->AddContainer("c", kKeySpecSignature, 0, 0x60, kAlgRsaSign);
  key_->hook = [](const ByteBuffer& c) -> std::optional<KeyAnswer> {
    if (c[0] == 0x80 && c[1] == 0x2A) return KeyAnswer{ByteBuffer(128, 0x11), 0x9000};
    return std::nullopt;
  };
  ctx_ = Build();
  key_->keypadEntries = {Bytes("12345678"), Bytes("12345678")};
  uint32_t tries = 0;
  EXPECT_EQ(VerifyOnKeypad(&tries), kOk);
  EXPECT_EQ(VerifyOnKeypad(&tries), kOk);
  EXPECT_EQ(key_->CountIns(0x20), 1u);  // the second asked nothing of the keypad
  EXPECT_EQ(ui_.prompts, std::vector<int>{kPromptVerifyPin});

  uint8_t in[20] = {1}, out[keyops::kRsaOutputCapacity];
  uint32_t n = 0;
  ASSERT_EQ(keyops::RsaSign(*ctx_, "c", kKeySpecSignature, in, sizeof in, out, sizeof out, &n), kOk);
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(VerifyOnKeypad(&tries), kOk);
  EXPECT_EQ(key_->CountIns(0x20), 2u);
  EXPECT_TRUE(ui_.infos.empty());
}

TEST_F(KeyPinTest, PinFromTheClientIsCheckedByTheKeyEvenAfterAVerification) {
  EXPECT_EQ(Verify("12345678"), kOk);
  EXPECT_EQ(ctx_->pinVerified.load(), 1);
  uint32_t tries = 0;
  EXPECT_EQ(Verify("00000000", &tries), kScardInvalidChv);
  EXPECT_EQ(tries, 5u);
  EXPECT_EQ(Verify("12345678", &tries), kOk);
  EXPECT_EQ(key_->verifyCount, 3u);
  EXPECT_TRUE(ui_.infos.empty());

  // A refused PIN ends the remembered verification: the next keypad verification asks the keypad.
  EXPECT_EQ(Verify("00000000", &tries), kScardInvalidChv);
  EXPECT_EQ(ctx_->pinVerified.load(), 0);
  key_->keypadEntries = {Bytes("12345678")};
  EXPECT_EQ(VerifyOnKeypad(&tries), kOk);
  EXPECT_TRUE(key_->keypadEntries.empty());
}

TEST_F(KeyPinTest, WrongClientPinReturnsAtOnceWithTheKeysTriesLeft) {
  uint32_t tries = 0;
  EXPECT_EQ(Verify("00000000", &tries), kScardInvalidChv);
  EXPECT_EQ(tries, 5u);
  EXPECT_EQ(key_->verifyCount, 1u);
  EXPECT_TRUE(ui_.infos.empty());
  EXPECT_EQ(ui_.prompts, std::vector<int>{kPromptVerifyPin});
  EXPECT_EQ(ui_.open, 0);
  EXPECT_EQ(ctx_->pinVerified.load(), 0);
}

TEST_F(KeyPinTest, WrongKeypadPinOffersARetryWithTheTriesLeft) {
  key_->keypadEntries = {Bytes("11111111"), Bytes("12345678")};
  ui_.answers = {true};
  uint32_t tries = 0;
  EXPECT_EQ(VerifyOnKeypad(&tries), kOk);
  ASSERT_EQ(ui_.infos.size(), 1u);
  EXPECT_EQ(ui_.infos[0].title, "提示");
  EXPECT_EQ(ui_.infos[0].text, "您的PIN码输入有误，还有5次机会，\r\n请核对后重新输入");
  EXPECT_EQ(ui_.infos[0].layout, kLayoutTwoButtons);
  EXPECT_EQ(ui_.prompts, (std::vector<int>{kPromptVerifyPin, kPromptVerifyPin}));
  EXPECT_EQ(ui_.open, 0);
  EXPECT_EQ(ctx_->pinVerified.load(), 1);
  // The keypad entry sends no PIN bytes: 00 20 00 01 alone.
  EXPECT_EQ(key_->CountIns(0x20), 2u);
  EXPECT_EQ(key_->log[key_->log.size() - 1], (ByteBuffer{0x00, 0x20, 0x00, 0x01}));
}

TEST_F(KeyPinTest, DecliningTheRetryEndsWithTheWrongPinStatus) {
  key_->keypadEntries = {Bytes("11111111")};
  uint32_t tries = 0;
  EXPECT_EQ(VerifyOnKeypad(&tries), kScardInvalidChv);
  EXPECT_EQ(tries, 5u);
  EXPECT_EQ(ui_.infos.size(), 1u);
  EXPECT_EQ(ui_.open, 0);
}

TEST_F(KeyPinTest, LastWrongKeypadPinShowsTheLockedMessage) {
  key_->triesLeft = 1;
  key_->keypadEntries = {Bytes("11111111")};
  uint32_t tries = 9;
  EXPECT_EQ(VerifyOnKeypad(&tries), kScardChvBlocked);
  EXPECT_EQ(tries, 0u);
  ASSERT_EQ(ui_.infos.size(), 1u);
  EXPECT_EQ(ui_.infos[0].text, kLocked);
  EXPECT_EQ(ui_.infos[0].layout, kLayoutOneButton);
}

TEST_F(KeyPinTest, BlockedKeyShowsTheLockedMessageWithoutVerifying) {
  key_->triesLeft = 0;
  for (bool keypad : {false, true}) {
    ui_.infos.clear();
    uint32_t tries = 0;
    EXPECT_EQ(keypad ? VerifyOnKeypad(&tries) : Verify("12345678", &tries), kScardChvBlocked);
    ASSERT_EQ(ui_.infos.size(), 1u);
    EXPECT_EQ(ui_.infos[0].title, "提示");
    EXPECT_EQ(ui_.infos[0].text, kLocked);
    EXPECT_EQ(ui_.infos[0].layout, kLayoutOneButton);
  }
  EXPECT_EQ(key_->CountIns(0x20), 0u);
  EXPECT_TRUE(ui_.prompts.empty());
}

// Whether another thread (another request) can take the key's card mutex now.
bool FreeForOthers(CKeyContext& ctx) {
  bool free = false;
  std::thread([&] {
    NamedMutex::WaitResult r = ctx.CardMutex()->LockFor(0);
    free = r == NamedMutex::WaitResult::kAcquired || r == NamedMutex::WaitResult::kAbandoned;
    if (free) ctx.CardMutex()->Unlock();
  }).join();
  return free;
}

TEST_F(KeyPinTest, QuestionsWaitForTheCustomerWithTheKeyFreeForOthers) {
  const std::string retry = "您的PIN码输入有误，还有5次机会，\r\n请核对后重新输入";
  struct Case {
    const char* what;
    uint8_t tries;
    const char* typed;  // at the keypad; nullptr: the client brings a wrong PIN
    Status status;
    std::string text;
  } const cases[] = {
      {"retry question", 6, "11111111", kScardInvalidChv, retry},
      {"locked by the last wrong PIN", 1, "11111111", kScardChvBlocked, kLocked},
      {"locked key, keypad", 0, "", kScardChvBlocked, kLocked},
      {"locked key, PIN from the client", 0, nullptr, kScardChvBlocked, kLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    key_->triesLeft = c.tries;
    key_->keypadEntries.clear();
    if (c.typed) key_->keypadEntries.push_back(Bytes(c.typed));
    ui_.infos.clear();
    std::vector<bool> free;
    ui_.whileShown = [&] { free.push_back(FreeForOthers(*ctx_)); };
    uint32_t tries = 0;
    EXPECT_EQ(c.typed ? VerifyOnKeypad(&tries) : Verify("00000000", &tries), c.status);
    ASSERT_EQ(ui_.infos.size(), 1u);
    EXPECT_EQ(ui_.infos[0].text, c.text);
    EXPECT_EQ(free, std::vector<bool>{true});
  }
  ui_.whileShown = nullptr;
}

TEST_F(KeyPinTest, RetryAfterTheQuestionReadsTheKeyAgain) {
  // While the question was open, another process used up the last tries: the retry finds the key
  // blocked and says so, without another keypad entry.
  key_->keypadEntries = {Bytes("11111111"), Bytes("12345678")};
  ui_.answers = {true, true};
  ui_.whileShown = [&] {
    std::lock_guard g(key_->lock);
    if (key_->triesLeft != 0) key_->triesLeft = 0;
  };
  uint32_t tries = 0;
  EXPECT_EQ(VerifyOnKeypad(&tries), kScardChvBlocked);
  ASSERT_EQ(ui_.infos.size(), 2u);
  EXPECT_EQ(ui_.infos[1].text, kLocked);
  EXPECT_EQ(key_->CountIns(0x20), 1u);
  EXPECT_EQ(ui_.prompts, std::vector<int>{kPromptVerifyPin});
  ui_.whileShown = nullptr;
}

TEST_F(KeyPinTest, ChangePinWithTheOldPinAndOnTheKeypad) {
  const std::string oldPin = "12345678", newPin = "87654321";
  uint32_t tries = 0;
  EXPECT_EQ(keyops::ChangePin(*ctx_, reinterpret_cast<const uint8_t*>("00000000"), 8,
                              reinterpret_cast<const uint8_t*>(newPin.data()), 8, &tries),
            kScardInvalidChv);
  EXPECT_EQ(tries, 5u);
  EXPECT_EQ(keyops::ChangePin(*ctx_, reinterpret_cast<const uint8_t*>(oldPin.data()), 8,
                              reinterpret_cast<const uint8_t*>(newPin.data()), 8, &tries),
            kOk);
  EXPECT_EQ(key_->pin, Bytes(newPin));

  key_->ClearLog();
  EXPECT_EQ(keyops::ChangePin(*ctx_, nullptr, 0, nullptr, 0, &tries), kOk);
  ASSERT_EQ(key_->log.size(), 2u);  // challenge, then the protected change without data
  EXPECT_EQ(ByteBuffer(key_->log[1].begin(), key_->log[1].begin() + 5), (ByteBuffer{0x84, 0xF4, 0x03, 0x0C, 0x04}));
  EXPECT_TRUE(ui_.prompts.empty());
  EXPECT_EQ(key_->protocolViolations, 0);
}

TEST_F(KeyPinTest, KeypadPinChangeMarksTheFactoryPinChanged) {
  ctx_->pinVerified = 1;
  key_->keypadChangeSw = 0x63C2;
  uint32_t tries = 0;
  EXPECT_EQ(keyops::ChangePinOnKeypad(*ctx_, &tries), kScardInvalidChv);
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(ctx_->pinVerified.load(), 0);
  EXPECT_EQ(key_->binaries[0x5003][0], 0x00);

  key_->keypadChangeSw = 0x9000;
  EXPECT_EQ(keyops::ChangePinOnKeypad(*ctx_, &tries), kOk);
  uint8_t info0, left, changed = 0;
  ASSERT_EQ(keyops::GetPinInfo(*ctx_, &info0, &left, &changed), kOk);
  EXPECT_EQ(changed, 1);
}

}  // namespace
}  // namespace qx::test
