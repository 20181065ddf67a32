// While one request keeps the key at its keypad, the others are answered at once from what the
// manager knows of the key; and inputs that no command could carry are refused at once, without a
// word to the key and without touching the PIN verification.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "keys/key_operations.h"
#include "key_test_support.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;

const Requester kBrowser = [] {
  Requester who;
  who.id = ClientId{5100, 42};
  return who;
}();

// Everything a query answers, to compare an answer given while the key is busy with the key's own.
struct Answers {
  Status pinStatus = 0;
  uint8_t info0 = 0, tries = 0, changed = 0;
  rec::ContainerInfo count{}, first{};
  ByteBuffer certificate;
  rec::RsaPublicKey rsa{};
  rec::EccPoint ecc{};

  bool operator==(const Answers& o) const {
    return pinStatus == o.pinStatus && info0 == o.info0 && tries == o.tries && changed == o.changed &&
           std::memcmp(&count, &o.count, sizeof count) == 0 && std::memcmp(&first, &o.first, sizeof first) == 0 &&
           certificate == o.certificate && std::memcmp(&rsa, &o.rsa, sizeof rsa) == 0 &&
           std::memcmp(&ecc, &o.ecc, sizeof ecc) == 0;
  }
};

class KeyBusyTest : public FakeKeyFixture {
 protected:
  void SetUp() override {
    // A certificate's own length field tells how much the key reads of it.
    ByteBuffer certificate = {0x30, 0x82, 0x01, 0x28};
    const ByteBuffer body = qx::testing::Pattern(0x128);
    certificate.insert(certificate.end(), body.begin(), body.end());
    key_->AddContainer("c", kKeySpecSignature, 0, 0xE0, kAlgRsaSign, certificate);
    key_->AddContainer("c", kKeySpecExchange, 0, 0x60, kAlgRsaKeyx);
    key_->binaries[0x5003] = {0x80};
    key_->hook = [this](const ByteBuffer& c) -> std::optional<KeyAnswer> {
      if (c.size() == 5 && c[0] == 0x80 && c[1] == 0xD8) return KeyAnswer{qx::testing::Pattern(4 + 128, 7), 0x9000};
      if (c.size() == 5 && c[0] == 0x80 && c[1] == 0xD0) return KeyAnswer{qx::testing::Pattern(4 + 64, 9), 0x9000};
      if (c == ByteBuffer{0x00, 0x20, 0x00, 0x01}) return AtKeypad();
      return std::nullopt;
    };
    ctx_ = Build();
  }

  // The keypad entry: the key waits until the test lets the customer finish (bounded, so that a
  // fault fails the test instead of hanging it).
  KeyAnswer AtKeypad() {
    std::unique_lock l(gate_);
    atKeypad_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(l, 20s, [&] { return typed_; })) waitedOut_ = true;
    return KeyAnswer{{}, 0x9000};
  }
  void WaitUntilAtKeypad() {
    std::unique_lock l(gate_);
    ASSERT_TRUE(changed_.wait_for(l, 20s, [&] { return atKeypad_; }));
  }
  void Type() {
    std::lock_guard l(gate_);
    typed_ = true;
    changed_.notify_all();
  }

  Answers Ask() {
    Answers a;
    a.pinStatus = keyops::GetPinInfo(*ctx_, &a.info0, &a.tries, &a.changed);
    EXPECT_EQ(keyops::EnumContainers(*ctx_, 1, 0, &a.count), kOk);
    EXPECT_EQ(keyops::EnumContainers(*ctx_, 0, 0, &a.first), kOk);
    uint8_t cert[kCertificateCacheSize];
    uint32_t n = 0;
    EXPECT_EQ(keyops::ReadCertificate(*ctx_, "c", kKeySpecSignature, cert, sizeof cert, &n), kOk);
    a.certificate.assign(cert, cert + n);
    EXPECT_EQ(keyops::ExportRsaPublicKey(*ctx_, "c", kKeySpecSignature, &a.rsa), kOk);
    EXPECT_EQ(keyops::ExportEccPublicKey(*ctx_, "c", kKeySpecExchange, &a.ecc), kOk);
    return a;
  }

  std::shared_ptr<CKeyContext> ctx_;
  std::mutex gate_;
  std::condition_variable changed_;
  bool atKeypad_ = false, typed_ = false, waitedOut_ = false;
};

TEST_F(KeyBusyTest, QueriesAreAnsweredFromWhatTheKeyLastSaidWhileAnotherThreadWaitsAtTheKeypad) {
  const Answers fromKey = Ask();
  ASSERT_EQ(fromKey.pinStatus, kOk);
  // Copied out of the packed records before they are compared.
  const uint32_t containers = fromKey.count.count, bits = fromKey.rsa.bits;
  EXPECT_EQ(containers, 1u);
  EXPECT_EQ(bits, 1024u);

  Status verified = kRefused;
  std::thread login([&] {
    uint32_t tries = 0;
    verified = keyops::VerifyPin(*ctx_, nullptr, 0, &tries, kBrowser);
  });
  WaitUntilAtKeypad();
  // Every answer comes while the customer has not typed yet: none waits for the key.
  const Answers whileBusy = Ask();
  bool stillAtKeypad;
  {
    std::lock_guard l(gate_);
    stillAtKeypad = !typed_ && !waitedOut_;
  }
  Type();
  login.join();
  EXPECT_TRUE(stillAtKeypad);
  EXPECT_EQ(verified, kOk);
  EXPECT_FALSE(waitedOut_);
  EXPECT_TRUE(whileBusy == fromKey);
  // Each was asked of the key once, before the keypad entry.
  EXPECT_EQ(key_->CountIns(0xD8), 1u);
  EXPECT_EQ(key_->CountIns(0xD0), 1u);
}

TEST_F(KeyBusyTest, InputsNoCommandCouldCarryAreRefusedAtOnceWithoutAWordToTheKey) {
  ASSERT_EQ(keyops::VerifyPin(*ctx_, reinterpret_cast<const uint8_t*>("12345678"), 8, nullptr, kBrowser), kOk);
  static const uint8_t big[600] = {};
  uint8_t out[600];
  uint32_t n = 0;
  rec::EccPoint point{};
  rec::EccCipher cipher{};
  rec::EccCipher emptyCipher{}, longCipher{};
  longCipher.cipherLength = 512;
  const struct {
    const char* what;
    std::function<Status()> run;
  } cases[] = {
      {"RSA signature of nothing",
       [&] { return keyops::RsaSign(*ctx_, "c", kKeySpecSignature, big, 0, out, sizeof out, &n, kBrowser); }},
      {"RSA signature beyond the field",
       [&] { return keyops::RsaSign(*ctx_, "c", kKeySpecSignature, big, 513, out, sizeof out, &n, kBrowser); }},
      {"RSA decryption of nothing",
       [&] { return keyops::RsaPrivateDecrypt(*ctx_, "c", kKeySpecExchange, big, 0, out, sizeof out, &n, kBrowser); }},
      {"RSA decryption beyond the field",
       [&] {
         return keyops::RsaPrivateDecrypt(*ctx_, "c", kKeySpecExchange, big, 513, out, sizeof out, &n, kBrowser);
       }},
      {"RSA encryption of nothing",
       [&] { return keyops::RsaPublicEncrypt(*ctx_, "c", kKeySpecExchange, big, 0, out, sizeof out, &n); }},
      {"RSA check of nothing",
       [&] { return keyops::RsaVerify(*ctx_, "c", kKeySpecSignature, big, 0, out, sizeof out, &n); }},
      {"SM2 signature of nothing",
       [&] { return keyops::EccSign(*ctx_, "c", kKeySpecSignature, big, 0, &point, kBrowser); }},
      {"SM2 signature beyond one command",
       [&] {
         return keyops::EccSign(*ctx_, "c", kKeySpecSignature, big, CUKey::kMaxEccSignData + 1, &point, kBrowser);
       }},
      {"SM2 encryption of nothing", [&] { return keyops::EccEncrypt(*ctx_, "c", kKeySpecSignature, big, 0, &cipher); }},
      {"SM2 encryption beyond one command",
       [&] { return keyops::EccEncrypt(*ctx_, "c", kKeySpecSignature, big, CUKey::kMaxEccPlain + 1, &cipher); }},
      {"SM2 decryption of nothing",
       [&] { return keyops::EccDecrypt(*ctx_, "c", kKeySpecSignature, emptyCipher, out, sizeof out, &n, kBrowser); }},
      {"SM2 decryption beyond one command",
       [&] { return keyops::EccDecrypt(*ctx_, "c", kKeySpecSignature, longCipher, out, sizeof out, &n, kBrowser); }},
  };
  const size_t commands = key_->CountCommands();

  // Another thread holds the key throughout: a refusal that waited for the key would not come.
  std::promise<void> taken, release;
  std::thread holder([&] {
    CCachedCardMutex held(ctx_->CardMutex());
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  auto refusals = std::async(std::launch::async, [&] {
    for (const auto& c : cases) EXPECT_EQ(c.run(), kScardInvalidValue) << c.what;
  });
  const bool atOnce = refusals.wait_for(20s) == std::future_status::ready;
  release.set_value();
  holder.join();
  refusals.get();
  EXPECT_TRUE(atOnce);
  EXPECT_EQ(key_->CountCommands(), commands);
  EXPECT_TRUE(ctx_->VerifiedFor(kBrowser.id));
}

}  // namespace
}  // namespace qx::test
