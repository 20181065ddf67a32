#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "keys/key_list.h"
#include "keys/key_operations.h"
#include "keys/key_ops_common.h"
#include "key_test_support.h"
#include "tests/support/key_path.h"

namespace qx::test {
namespace {

// Holds a command inside the fake key until the test lets it go.
class Gate {
 public:
  void Enter() {
    std::unique_lock l(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

ByteBuffer Certificate(size_t length, uint8_t seed) {
  ByteBuffer c(length);
  for (size_t i = 0; i < length; ++i) c[i] = static_cast<uint8_t>(seed + i * 7);
  c[0] = 0x30;
  c[1] = 0x82;
  c[2] = static_cast<uint8_t>((length - 4) >> 8);
  c[3] = static_cast<uint8_t>(length - 4);
  return c;
}

TEST(CardMutexName, DerivedFromThePathUpperCasedWithUnderscores) {
  struct Case {
    std::string path;
    std::string name;
  } cases[] = {
      {KeyPath("a"),
       "MUTEX_CARD___?_HID#VID_0925&PID_1234#EMU&A#{4D1E55B2-F16F-11CF-88CB-001111000030}"},
      {"a\\b\\c", "MUTEX_CARD_A_B_C"},
      {std::string(248, 'x'), "MUTEX_CARD_" + std::string(248, 'X')},
  };
  for (const Case& c : cases) EXPECT_EQ(CardMutexName(c.path.c_str()), c.name) << c.path;
}

TEST(CardMutexName, LongPathsGiveOneStableNamePerKey) {
  const std::string a = std::string(249, 'a');
  const std::string b = std::string(248, 'a') + "b";
  const std::string upperA = std::string(249, 'A');
  const std::string nameA = CardMutexName(a.c_str());
  EXPECT_LE(nameA.size(), 259u);
  EXPECT_EQ(nameA.rfind("MUTEX_CARD_", 0), 0u);
  EXPECT_EQ(nameA, CardMutexName(upperA.c_str()));
  EXPECT_NE(nameA, CardMutexName(b.c_str()));
}

TEST(GuardedEntryList, AddRefusesIndexAtCapacityAndNamesCompareWithoutCase) {
  CGuardedEntryList list;
  EXPECT_EQ(list.Add("x", kDefaultListCapacity), nullptr);
  EXPECT_EQ(list.Add(nullptr, 0), nullptr);
  EXPECT_EQ(list.Count(), 0u);
  KeyEntry* e = list.Add("Container", 3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(list.Find("CONTAINER"), e);
  EXPECT_TRUE(list.Contains("container"));
  EXPECT_FALSE(list.Remove(nullptr));
  EXPECT_TRUE(list.Remove("cOnTaInEr"));
  EXPECT_EQ(list.Count(), 0u);
}

// A guard gives back what it took exactly once, whether released early or at its end; a null
// mutex is neither waited for nor released.
TEST(CachedCardMutex, ReleasesWhatItTookOnceAndNothingForANullMutex) {
  { CCachedCardMutex none(nullptr); }
  auto m = qx::NamedMutex::Create("MUTEX_CARD_guard_test", nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Lock(), qx::NamedMutex::WaitResult::kAcquired);  // the test's own hold
  {
    CCachedCardMutex early(m.get());
    early.Release();
    early.Release();
  }
  { CCachedCardMutex atEnd(m.get()); }
  EXPECT_TRUE(m->Unlock());   // the test's own hold is still there
  EXPECT_FALSE(m->Unlock());  // and nothing beyond it
}

using KeyContextTest = FakeKeyFixture;

TEST_F(KeyContextTest, InitialReadFillsTextsAndContainerModel) {
  const ByteBuffer c1 = Certificate(700, 1), c2 = Certificate(1300, 2), c3 = Certificate(2000, 3);
  key_->AddContainer("alpha", kKeySpecSignature, 0, 0x60, kAlgRsaSign, c1);
  key_->AddContainer("alpha", kKeySpecExchange, 0, 0x60, 1, c2);  // stored 1 reads as RSA exchange
  key_->AddContainer("Beta", kKeySpecSignature, 2, 0x20, kAlgEccSign, c3);
  auto ctx = Build();

  EXPECT_EQ(ctx->Label(), "My key");
  EXPECT_EQ(ctx->SerialText(), "QX-0042");
  auto containers = ctx->Containers().Snapshot();
  ASSERT_EQ(containers.size(), 2u);
  EXPECT_STREQ(containers[0].name, "alpha");
  EXPECT_EQ(containers[0].index, 0u);
  EXPECT_STREQ(containers[1].name, "Beta");
  EXPECT_EQ(containers[1].index, 2u);

  ASSERT_EQ(containers[0].pairs.size(), 2u);
  const KeyPairEntry& sig = containers[0].pairs[0];
  const KeyPairEntry& exch = containers[0].pairs[1];
  EXPECT_EQ(sig.keySpec, kKeySpecSignature);
  EXPECT_TRUE(sig.present && sig.usable && sig.certificatePresent);
  EXPECT_EQ(sig.algorithm, kAlgRsaSign);
  EXPECT_EQ(exch.keySpec, kKeySpecExchange);
  EXPECT_EQ(exch.algorithm, kAlgRsaKeyx);
  EXPECT_EQ(ByteBuffer(sig.certificate, sig.certificate + sig.certificateLength), c1);
  EXPECT_EQ(ByteBuffer(exch.certificate, exch.certificate + exch.certificateLength), c2);
  ASSERT_EQ(containers[1].pairs.size(), 1u);
  const KeyPairEntry& beta = containers[1].pairs[0];
  EXPECT_TRUE(beta.present);
  EXPECT_FALSE(beta.usable);
  EXPECT_EQ(beta.algorithm, kAlgEccSign);
  EXPECT_EQ(ByteBuffer(beta.certificate, beta.certificate + beta.certificateLength), c3);
  EXPECT_EQ(keyops::FileId(beta.publicFile), 0x6103);

  uint8_t dir[2];
  ctx->Containers().DirectoryId(1, dir);
  EXPECT_EQ(dir[0] << 8 | dir[1], 0x5061);
  ctx->PinKeysets().DirectoryId(0, dir);
  EXPECT_EQ(dir[0] << 8 | dir[1], 0x5071);
  EXPECT_EQ(ctx->PinKeysets().Capacity(), 1u);
  EXPECT_EQ(key_->protocolViolations, 0);
}

TEST_F(KeyContextTest, CertificateLongerThanTheCacheIsNotCached) {
  ByteBuffer header = Certificate(2001, 9);
  key_->AddContainer("big", kKeySpecSignature, 0, 0x60, kAlgRsaSign, header);
  auto ctx = Build();
  auto containers = ctx->Containers().Snapshot();
  ASSERT_EQ(containers.size(), 1u);
  EXPECT_TRUE(containers[0].pairs[0].certificatePresent);
  EXPECT_EQ(containers[0].pairs[0].certificateLength, 0u);
}

TEST_F(KeyContextTest, SerialOfSixteenFFBytesIsEmpty) {
  key_->keyInformation = ByteBuffer(16, 0xFF);
  auto ctx = Build();
  EXPECT_EQ(ctx->SerialText(), "");
  EXPECT_EQ(ctx->Label(), "My key");
}

TEST_F(KeyContextTest, FailedAuthenticationLeavesTextsAndListsEmpty) {
  key_->hook = [](const ByteBuffer& c) -> std::optional<KeyAnswer> {
    if (c[1] == 0x82) return KeyAnswer{{}, 0x6982};
    return std::nullopt;
  };
  key_->AddContainer("alpha", kKeySpecSignature, 0, 0x60, kAlgRsaSign);
  auto ctx = Build();
  EXPECT_EQ(ctx->Label(), "");
  EXPECT_EQ(ctx->SerialText(), "");
  EXPECT_EQ(ctx->Containers().Count(), 0u);
}

TEST_F(KeyContextTest, KeyThatDoesNotOpenStillGetsAContextWhoseCommandsFail) {
  backend_.Clear();
  auto ctx = Build();
  ASSERT_NE(ctx, nullptr);
  EXPECT_STREQ(ctx->DevicePath(), path_.c_str());
  EXPECT_NE(ctx->CardMutex(), nullptr);
  uint8_t a = 0, b = 0, c = 0;
  EXPECT_EQ(keyops::GetPinInfo(*ctx, &a, &b, &c), kScardUnexpected);
}

TEST_F(KeyContextTest, SecondContextOfTheSameKeyWaitsForTheFirstInitialRead) {
  Gate gate;
  std::atomic<int> builds{0};
  key_->hook = [&](const ByteBuffer& c) -> std::optional<KeyAnswer> {
    if (c[1] == 0xF6 && builds.fetch_add(1) == 0) gate.Enter();
    return std::nullopt;
  };
  std::shared_ptr<CKeyContext> first, second;
  std::thread t1([&] { first = Build(); });
  gate.WaitEntered();
  std::thread t2([&] { second = Build(); });
  // The second build waits on the card mutex; give it every chance to slip in.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_EQ(builds.load(), 1);
  gate.Open();
  t1.join();
  t2.join();
  EXPECT_EQ(builds.load(), 2);
  EXPECT_EQ(first->CardMutexName(), second->CardMutexName());
  EXPECT_EQ(key_->protocolViolations, 0);
  EXPECT_EQ(second->Label(), "My key");
}

TEST_F(KeyContextTest, TeardownWaitsForAnOperationHoldingTheCardMutex) {
  auto other = Build();  // another holder of the same card mutex, as a second process would be
  auto ctx = Build();
  Gate gate;
  key_->hook = [&](const ByteBuffer& c) -> std::optional<KeyAnswer> {
    if (c[0] == 0x80 && c[1] == 0x21) gate.Enter();
    return std::nullopt;
  };
  const size_t before = key_->CountCommands();
  std::thread op([&] {
    uint8_t a, b, c;
    EXPECT_EQ(keyops::GetPinInfo(*other, &a, &b, &c), kOk);
  });
  gate.WaitEntered();
  std::atomic<bool> teardownDone{false};
  size_t commandsAtTeardown = 0;
  std::thread teardown([&] {
    ctx.reset();
    teardownDone = true;
    commandsAtTeardown = key_->CountCommands();
  });
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_FALSE(teardownDone.load());
  gate.Open();
  op.join();
  teardown.join();
  // The teardown ended only after the operation's last command: status, SELECT, READ BINARY.
  EXPECT_EQ(commandsAtTeardown, before + 3);
}

TEST_F(KeyContextTest, ContextRemovedFromTheListLivesUntilItsRequestEnds) {
  CKeyList list;
  auto used = list.AddKey(path_.c_str());
  std::weak_ptr<CKeyContext> watch = used;
  Gate gate;
  key_->hook = [&](const ByteBuffer& c) -> std::optional<KeyAnswer> {
    if (c[0] == 0x80 && c[1] == 0x21) gate.Enter();
    return std::nullopt;
  };
  Status result = 0xFFFFFFFF;
  std::thread request([&, ctx = std::move(used)]() mutable {
    uint8_t a, b, c;
    result = keyops::GetPinInfo(*ctx, &a, &b, &c);
    ctx.reset();
  });
  gate.WaitEntered();
  list.RemoveKey(path_.c_str());
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_FALSE(watch.expired());
  gate.Open();
  request.join();
  // The request finished on an intact context, and its end was the context's teardown.
  EXPECT_EQ(result, kOk);
  EXPECT_TRUE(watch.expired());
}

TEST_F(KeyContextTest, RequestsRunningWhileTheKeyIsRemovedStaySafe) {
  key_->AddContainer("alpha", kKeySpecSignature, 0, 0x60, kAlgRsaSign, Certificate(300, 4));
  CKeyList list;
  list.AddKey(path_.c_str());
  std::atomic<bool> stop{false};
  std::vector<std::thread> requests;
  for (int t = 0; t < 3; ++t) {
    requests.emplace_back([&] {
      while (!stop) {
        auto ctx = list.Find(path_.c_str());
        if (!ctx) ctx = list.FirstEntry();
        if (!ctx) continue;
        uint8_t cert[2000];
        uint32_t n = 0;
        Status r = keyops::ReadCertificate(*ctx, "alpha", kKeySpecSignature, cert, sizeof cert, &n);
        EXPECT_TRUE(r == kOk || r == kScardNoKeyContainer) << std::hex << r;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    list.RemoveKey(path_.c_str());
    list.AddKey(path_.c_str());
  }
  stop = true;
  for (auto& t : requests) t.join();
  EXPECT_EQ(key_->protocolViolations, 0);
}

}  // namespace
}  // namespace qx::test
