// Requests of several client processes through the dispatcher to one emulated key: whose PIN
// verification serves whom, what the keypad prompt says of the client, what is answered while the key
// is busy for another request, and inputs refused before the key hears of them.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "client/pin_block.h"
#include "emulator/test_ca.h"
#include "tests/unit/broker/dispatcher_emu_support.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;

const ClientId kBrowser{6100, 311};
const ClientId kTool{6200, 377};

rec::RsaData RsaInput(uint32_t keySpec, uint32_t length) {
  rec::RsaData d{};
  std::strcpy(d.name, emu::kRsaContainerName);
  d.keySpec = keySpec;
  d.length = length;
  for (uint32_t i = 0; i < length && i < sizeof d.data; ++i) d.data[i] = static_cast<uint8_t>(i + 1);
  return d;
}

rec::EccData EccInput(uint32_t length) {
  rec::EccData d{};
  std::strcpy(d.name, emu::kSm2ContainerName);
  d.keySpec = kKeySpecSignature;
  d.length = length;
  return d;
}

rec::EccCipherIn EccCipherInput(uint32_t length) {
  rec::EccCipherIn d{};
  std::strcpy(d.name, emu::kSm2ContainerName);
  d.keySpec = kKeySpecSignature;
  d.cipherLength = length;
  return d;
}

client::Request Named(uint8_t code, const char* name, uint32_t keySpec) {
  rec::ContainerKey k{};
  std::strcpy(k.name, name);
  k.keySpec = keySpec;
  return client::Request(code, k);
}

class DispatcherClientsTest : public DispatcherEmulatedTest {
 protected:
  void VerifyWithPin(const ClientId& sender) {
    rec::PinBlock pin;
    ASSERT_TRUE(client::EncryptPinBlock(kEmuPin, pin));
    ASSERT_EQ(StatusOf(Call(client::Request(rec::kVerifyPin, pin), sender)), kOk);
  }
  Status Sign(const ClientId& sender) {
    return StatusOf(Call(client::Request(rec::kRsaSign, RsaInput(kKeySpecSignature, 35)), sender));
  }
};

TEST_F(DispatcherClientsTest, AnotherClientsPrivateKeyRequestsAreRefusedUnsentAndTheVerificationServesItsOwn) {
  rec::RsaKeyGen rsaGen{};
  std::strcpy(rsaGen.name, emu::kRsaContainerName);
  rsaGen.keySpec = kKeySpecSignature;
  rsaGen.bits = 1024;
  rec::EccKeyGen eccGen{};
  std::strcpy(eccGen.name, emu::kSm2ContainerName);
  eccGen.keySpec = kKeySpecSignature;
  const struct {
    const char* what;
    client::Request request;
  } cases[] = {
      {"RsaSign", client::Request(rec::kRsaSign, RsaInput(kKeySpecSignature, 35))},
      {"RsaPrivateDecrypt", client::Request(rec::kRsaPrivateDecrypt, RsaInput(kKeySpecExchange, 256))},
      {"EccSign", client::Request(rec::kEccSign, EccInput(32))},
      {"EccDecrypt", client::Request(rec::kEccDecrypt, EccCipherInput(16))},
      {"GenRsaKeyPair", client::Request(rec::kGenRsaKeyPair, rsaGen)},
      {"GenEccKeyPair", client::Request(rec::kGenEccKeyPair, eccGen)},
  };
  VerifyWithPin(kBrowser);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t reports = reports_.written();
    EXPECT_EQ(StatusOf(Call(c.request, kTool)), kScardSecurityViolation);
    EXPECT_EQ(reports_.written(), reports);
  }
  // The browser signs in a request of its own, on its verification.
  EXPECT_EQ(Sign(kBrowser), kOk);
}

TEST_F(DispatcherClientsTest, AnotherClientsKeypadVerificationGoesToTheKeypad) {
  VerifyWithPin(kBrowser);
  const size_t prompts = counting_.prompts.size();
  // The browser's own is answered at once; the tool's waits for the customer's typing.
  EXPECT_EQ(StatusOf(Call(client::Request(rec::kVerifyPin, rec::PinBlock{}), kBrowser)), kOk);
  EXPECT_EQ(counting_.prompts.size(), prompts);
  clock_.Type(kEmuPin);
  EXPECT_EQ(StatusOf(Call(client::Request(rec::kVerifyPin, rec::PinBlock{}), kTool)), kOk);
  ASSERT_EQ(counting_.prompts.size(), prompts + 1);
  EXPECT_EQ(counting_.askedBy.back().id, kTool);
  // The key's verification is the tool's now.
  EXPECT_EQ(Sign(kBrowser), kScardSecurityViolation);
  EXPECT_EQ(Sign(kTool), kOk);
}

TEST_F(DispatcherClientsTest, KeypadPromptsNameTheSendersProgramWithTheNoteItGave) {
  const ClientId self = ClientIdOf(::getpid());
  ASSERT_NE(self.started, 0u);
  const ClientId reused{self.pid, self.started + 1};  // the pid, given to a later process
  rec::TransactionText transaction{};
  const char xml[] = "<SignData><TradeType name=\"Transfer\"/><Fields><F name=\"To:\">Alice</F></Fields></SignData>";
  std::memcpy(transaction.data, xml, sizeof xml - 1);
  transaction.length = sizeof xml - 1;
  const struct {
    const char* what;
    client::Request request;
    const char* note;  // nullptr: none sent
    ClientId sender;
    std::string program, shownNote;
  } cases[] = {
      {"keypad verification", client::Request(rec::kVerifyPin, rec::PinBlock{}), nullptr, self, "broker_tests", ""},
      {"with a note", client::Request(rec::kVerifyPin, rec::PinBlock{}), "bank.example.cn in Chromium", self,
       "broker_tests", "bank.example.cn in Chromium"},
      {"transaction with a note", client::Request(rec::kShowTransaction, transaction), "网上银行 bank.example.cn",
       self, "broker_tests", "网上银行 bank.example.cn"},
      {"a pid that names another process now", client::Request(rec::kVerifyPin, rec::PinBlock{}), "a note", reused,
       "", "a note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client::Request request = c.request;
    if (c.note != nullptr) {
      ASSERT_TRUE(request.SetRequesterNote(c.note));
    }
    if (request.code() == rec::kVerifyPin) {
      clock_.Type(kEmuPin);
    } else {
      clock_.PressWhenArmed(emu::Button::kConfirm);
    }
    const size_t prompts = counting_.prompts.size();
    EXPECT_EQ(StatusOf(Call(request, c.sender)), kOk);
    ASSERT_EQ(counting_.prompts.size(), prompts + 1);
    EXPECT_EQ(counting_.askedBy.back().id, c.sender);
    EXPECT_EQ(counting_.askedBy.back().program, c.program);
    EXPECT_EQ(counting_.askedBy.back().note, c.shownNote);
    // Spent, so that the next case's keypad verification goes to the keypad.
    EXPECT_EQ(Sign(c.sender), request.code() == rec::kVerifyPin ? kOk : kScardSecurityViolation);
  }
}

TEST_F(DispatcherClientsTest, QueriesAreAnsweredAsTheKeyLastAnsweredWhileAnotherRequestHoldsTheKey) {
  const client::Request queries[] = {
      client::Request(rec::kGetPinInfo),
      client::Request(rec::kEnumContainers, rec::ListQuery{1, 0}),
      client::Request(rec::kEnumContainers, rec::ListQuery{0, 1}),
      Named(rec::kReadCertificate, emu::kRsaContainerName, kKeySpecExchange),
      Named(rec::kExportRsaPublicKey, emu::kRsaContainerName, kKeySpecSignature),
      Named(rec::kExportEccPublicKey, emu::kSm2ContainerName, kKeySpecSignature),
      client::Request(rec::kEnumKeys, rec::ListQuery{0, 0}),
  };
  std::vector<std::vector<uint8_t>> free;
  for (const client::Request& q : queries) {
    free.push_back(Call(q, kTool));
    EXPECT_EQ(StatusOf(free.back()), kOk) << int(q.code());
  }

  std::shared_ptr<CKeyContext> ctx = keys_.FirstEntry();
  std::promise<void> taken, release;
  std::thread holder([&] {
    CCachedCardMutex held(ctx->CardMutex());
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  const size_t reports = reports_.written();
  auto busy = std::async(std::launch::async, [&] {
    std::vector<std::vector<uint8_t>> answers;
    for (const client::Request& q : queries) answers.push_back(Call(q, kTool));
    return answers;
  });
  const bool atOnce = busy.wait_for(20s) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(atOnce);
  EXPECT_TRUE(busy.get() == free);
  EXPECT_EQ(reports_.written(), reports);
}

TEST_F(DispatcherClientsTest, InputsNoCommandCouldCarryAreRefusedUnsentAndTheVerificationStays) {
  VerifyWithPin(kBrowser);
  const struct {
    const char* what;
    client::Request request;
  } cases[] = {
      {"RsaSign of nothing", client::Request(rec::kRsaSign, RsaInput(kKeySpecSignature, 0))},
      {"RsaSign beyond the field", client::Request(rec::kRsaSign, RsaInput(kKeySpecSignature, 513))},
      {"RsaPrivateDecrypt of nothing", client::Request(rec::kRsaPrivateDecrypt, RsaInput(kKeySpecExchange, 0))},
      {"RsaPrivateDecrypt beyond the field",
       client::Request(rec::kRsaPrivateDecrypt, RsaInput(kKeySpecExchange, 0xFFFFFFFF))},
      {"RsaPublicEncrypt of nothing", client::Request(rec::kRsaPublicEncrypt, RsaInput(kKeySpecExchange, 0))},
      {"RsaVerify of nothing", client::Request(rec::kRsaVerify, RsaInput(kKeySpecSignature, 0))},
      {"EccSign of nothing", client::Request(rec::kEccSign, EccInput(0))},
      {"EccSign beyond one command", client::Request(rec::kEccSign, EccInput(CUKey::kMaxEccSignData + 1))},
      {"EccSign beyond the field", client::Request(rec::kEccSign, EccInput(257))},
      {"EccEncrypt of nothing", client::Request(rec::kEccEncrypt, EccInput(0))},
      {"EccDecrypt of nothing", client::Request(rec::kEccDecrypt, EccCipherInput(0))},
      {"EccDecrypt beyond the field", client::Request(rec::kEccDecrypt, EccCipherInput(513))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t reports = reports_.written();
    EXPECT_EQ(StatusOf(Call(c.request, kBrowser)), kScardInvalidValue);
    EXPECT_EQ(reports_.written(), reports);
  }
  EXPECT_EQ(Sign(kBrowser), kOk);
}

}  // namespace
}  // namespace qx::test
