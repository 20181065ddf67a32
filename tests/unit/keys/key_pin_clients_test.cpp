// Two programs on one emulated key: a PIN verification serves only the client that made it. Another
// client's keypad verification goes to the keypad, and its commands that need the verified PIN are
// refused before the key hears of them, leaving the verification to its own client.
#include <cstring>
#include <functional>
#include <string>

#include "emulator/test_ca.h"
#include "keys/key_operations.h"
#include "key_emu_support.h"

namespace qx::test {
namespace {

Requester Client(int32_t pid, uint64_t started, const char* program) {
  Requester who;
  who.id = ClientId{pid, started};
  who.program = program;
  return who;
}

const Requester kBrowser = Client(4100, 7700, "chromium");
const Requester kTool = Client(4200, 9100, "pkcs11-tool");

class KeyPinClientsTest : public EmuKeyFixture {
 protected:
  void SetUp() override { ctx_ = Build(); }

  Status VerifyWithPin(const Requester& who) {
    uint32_t tries = 0;
    return keyops::VerifyPin(*ctx_, reinterpret_cast<const uint8_t*>(kEmuPin),
                             static_cast<uint32_t>(std::strlen(kEmuPin)), &tries, who);
  }
  // typed: what the customer types on the key's keypad if the key asks ("" cancels); nullptr: nobody
  // types, so that a keypad entry would end in the key's time-out.
  Status VerifyOnKeypad(const Requester& who, const char* typed) {
    if (typed != nullptr) clock_.Type(typed);
    uint32_t tries = 0;
    return keyops::VerifyPin(*ctx_, nullptr, 0, &tries, who);
  }
  Status Sign(const Requester& who) {
    const uint8_t info[35] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    uint8_t out[keyops::kRsaOutputCapacity];
    uint32_t n = 0;
    return keyops::RsaSign(*ctx_, emu::kRsaContainerName, kKeySpecSignature, info, sizeof info, out, sizeof out, &n,
                           who);
  }

  std::shared_ptr<CKeyContext> ctx_;
};

TEST_F(KeyPinClientsTest, KeypadVerificationIsAnsweredWithoutTheKeypadOnlyForTheClientThatMadeIt) {
  const struct {
    const char* what;
    Requester second;
    bool keypad;  // whether the second verification goes to the keypad
  } cases[] = {
      {"the same client", kBrowser, false},
      {"another program", kTool, true},
      {"a later process given the same pid", Client(kBrowser.id.pid, kBrowser.id.started + 1, "chromium"), true},
      {"the manager itself", Requester::None(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctx_ = Build();
    ui_.prompts.clear();
    ui_.askedBy.clear();
    ASSERT_EQ(VerifyOnKeypad(kBrowser, kEmuPin), kOk);
    EXPECT_EQ(VerifyOnKeypad(c.second, c.keypad ? kEmuPin : nullptr), kOk);
    ASSERT_EQ(ui_.prompts.size(), c.keypad ? 2u : 1u);
    EXPECT_EQ(ui_.askedBy.back().id, c.keypad ? c.second.id : kBrowser.id);
    EXPECT_EQ(ui_.askedBy.back().program, c.keypad ? c.second.program : kBrowser.program);
  }
}

TEST_F(KeyPinClientsTest, CommandsNeedingThePinAreRefusedToAnotherClientAndTheVerificationStaysWithItsOwn) {
  // What the refused commands would work on, made beforehand.
  const uint8_t plain[16] = {'t', 'r', 'a', 'n', 's', 'f', 'e', 'r'};
  uint8_t rsaCipher[keyops::kRsaOutputCapacity];
  uint32_t rsaCipherLength = 0;
  ASSERT_EQ(keyops::RsaPublicEncrypt(*ctx_, emu::kRsaContainerName, kKeySpecExchange, plain, sizeof plain, rsaCipher,
                                     sizeof rsaCipher, &rsaCipherLength),
            kOk);
  rec::EccCipher sm2Cipher{};
  ASSERT_EQ(keyops::EccEncrypt(*ctx_, emu::kSm2ContainerName, kKeySpecSignature, plain, sizeof plain, &sm2Cipher), kOk);
  const uint8_t digest[32] = {1, 2, 3};

  const struct {
    const char* what;
    std::function<Status(CKeyContext&, const Requester&)> run;
  } cases[] = {
      {"RSA signature",
       [&](CKeyContext&, const Requester& who) { return Sign(who); }},
      {"RSA decryption",
       [&](CKeyContext& ctx, const Requester& who) {
         uint8_t out[keyops::kRsaOutputCapacity];
         uint32_t n = 0;
         return keyops::RsaPrivateDecrypt(ctx, emu::kRsaContainerName, kKeySpecExchange, rsaCipher, rsaCipherLength,
                                          out, sizeof out, &n, who);
       }},
      {"SM2 signature",
       [&](CKeyContext& ctx, const Requester& who) {
         rec::EccPoint sig{};
         return keyops::EccSign(ctx, emu::kSm2ContainerName, kKeySpecSignature, digest, sizeof digest, &sig, who);
       }},
      {"SM2 decryption",
       [&](CKeyContext& ctx, const Requester& who) {
         uint8_t out[256];
         uint32_t n = 0;
         return keyops::EccDecrypt(ctx, emu::kSm2ContainerName, kKeySpecSignature, sm2Cipher, out, sizeof out, &n, who);
       }},
      {"RSA key generation",
       [&](CKeyContext& ctx, const Requester& who) {
         return keyops::GenRsaKeyPair(ctx, emu::kRsaContainerName, kKeySpecSignature, 1024, who);
       }},
      {"SM2 key generation",
       [&](CKeyContext& ctx, const Requester& who) {
         return keyops::GenEccKeyPair(ctx, emu::kSm2ContainerName, kKeySpecSignature, who);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(VerifyWithPin(kBrowser), kOk);
    EXPECT_EQ(c.run(*ctx_, kTool), kScardSecurityViolation);
    EXPECT_EQ(c.run(*ctx_, Requester::None()), kScardSecurityViolation);
    // Had the key done any of them on the browser's verification, a signature would use it up.
    EXPECT_EQ(Sign(kBrowser), kOk);
  }
  // The browser's own commands, each in a request of its own after its verification.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " by the verifier");
    ASSERT_EQ(VerifyWithPin(kBrowser), kOk);
    EXPECT_EQ(c.run(*ctx_, kBrowser), kOk);
  }
}

TEST_F(KeyPinClientsTest, AnotherClientsKeypadVerificationDecidesWhoseTheKeysVerificationIs) {
  const struct {
    const char* what;
    const char* typed;
    Status toolVerifies;
    const Requester& refused;  // signs first, and is refused
    const Requester& served;   // signs then, on the verification that stands
  } cases[] = {
      {"typed: the verification is the tool's", kEmuPin, kOk, kBrowser, kTool},
      {"cancelled: it stays the browser's", "", kScardCancelledByUser, kTool, kBrowser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(VerifyWithPin(kBrowser), kOk);
    EXPECT_EQ(VerifyOnKeypad(kTool, c.typed), c.toolVerifies);
    EXPECT_EQ(Sign(c.refused), kScardSecurityViolation);
    EXPECT_EQ(Sign(c.served), kOk);
  }
}

TEST_F(KeyPinClientsTest, ASignatureEndsTheVerificationAndAWrongPinEndsItForItsClientToo) {
  ASSERT_EQ(VerifyWithPin(kBrowser), kOk);
  ASSERT_EQ(Sign(kBrowser), kOk);
  // Used up: the key itself refuses the next signature, and the browser's keypad verification asks.
  EXPECT_EQ(Sign(kBrowser), kScardSecurityViolation);
  EXPECT_EQ(VerifyOnKeypad(kBrowser, kEmuPin), kOk);
  EXPECT_EQ(ui_.prompts.size(), 2u);

  // Another client's wrong PIN makes the key forget the browser's verification: nobody signs on it.
  uint32_t tries = 0;
  EXPECT_EQ(keyops::VerifyPin(*ctx_, reinterpret_cast<const uint8_t*>("99999999"), 8, &tries, kTool),
            kScardInvalidChv);
  EXPECT_FALSE(ctx_->VerifiedByAnother(kTool.id));
  EXPECT_EQ(Sign(kBrowser), kScardSecurityViolation);
  EXPECT_EQ(VerifyOnKeypad(kBrowser, kEmuPin), kOk);
  EXPECT_EQ(ui_.prompts.size(), 4u);
}

}  // namespace
}  // namespace qx::test
