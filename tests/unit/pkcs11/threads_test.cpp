// Several threads in the module at once, as a browser runs it: each signing on its own key while
// another watches the slots and reads the objects, and C_Finalize while they may still be inside.
#include <atomic>
#include <future>
#include <thread>

#include "module_fixture.h"

namespace qxtest {
namespace {

class Pkcs11Threads : public ModuleTest {
 protected:
  std::vector<std::string> KeyNames() const override { return {"k1", "k2", "k3"}; }
};

TEST_F(Pkcs11Threads, SignersOnTheirOwnKeysAndAWatcherGetWhatTheyWouldAlone) {
  std::vector<CK_SLOT_ID> slots = Slots();
  ASSERT_EQ(slots.size(), 3u);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread watcher([&] {
    while (!done) {
      CK_ULONG n = 0;
      CK_TOKEN_INFO info;
      CK_SLOT_ID event;
      if (f_->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 3) ++failures;
      if (f_->C_GetTokenInfo(slots[0], &info) != CKR_OK) ++failures;
      f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr);
    }
  });
  std::vector<std::thread> signers;
  for (size_t k = 0; k < slots.size(); ++k) {
    signers.emplace_back([&, k] {
      CK_SESSION_HANDLE s = Open(false, k);
      if (Login(s) != CKR_OK) ++failures;
      CK_OBJECT_HANDLE key = Object(s, CKO_PRIVATE_KEY, "QXUKEY-RSA");
      for (int i = 0; i < 20; ++i) {
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "order", sig[128];
        CK_ULONG n = sizeof sig;
        if (f_->C_SignInit(s, &m, key) != CKR_OK || Login(s, kPin, CKU_CONTEXT_SPECIFIC) != CKR_OK ||
            f_->C_Sign(s, data, sizeof data, sig, &n) != CKR_OK)
          ++failures;
      }
      f_->C_CloseSession(s);
    });
  }
  for (auto& t : signers) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(manager().Count(qx::rec::kRsaSign), 60);
}

TEST_F(Pkcs11Threads, TokenInfoIsToldFromMemoryWhileAKeypadLoginWaits) {
  const CK_SLOT_ID slot = Slots().at(0);
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s, "11111111"), CKR_PIN_INCORRECT);  // the PIN state the module last read has a wrong try
  const CK_FLAGS before = TokenFlags(0);
  ASSERT_NE(before & CKF_USER_PIN_COUNT_LOW, 0u);
  manager().HoldKeypad();
  std::future<CK_RV> login = std::async(std::launch::async, [&] { return Login(s, nullptr); });
  manager().WaitForKeypad();
  const int reads = manager().Count(qx::rec::kGetPinInfo);
  // Another thread asks for the token while the customer has not typed yet: the key is the keypad's,
  // so the answer comes from what the module knows, without a request that would wait for the key.
  CK_TOKEN_INFO info{};
  EXPECT_EQ(f_->C_GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_EQ(info.flags, before);
  EXPECT_EQ(manager().Count(qx::rec::kGetPinInfo), reads);
  manager().ReleaseKeypad();
  EXPECT_EQ(login.get(), CKR_OK);
  EXPECT_EQ(TokenFlags(0) & CKF_USER_PIN_COUNT_LOW, 0u);
}

TEST_F(Pkcs11Threads, FinalizeWhileOtherThreadsAreInsideLeavesNothingBroken) {
  // A fresh start numbers the slots as before.
  const CK_SLOT_ID first = Slots().at(0);
  std::atomic<bool> go{true};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (go) {
        CK_SESSION_HANDLE s = 0;
        CK_RV rv = f_->C_OpenSession(first, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
        if (rv != CKR_OK) continue;  // between C_Finalize and C_Initialize
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        f_->C_FindObjectsInit(s, &a, 1);
        CK_OBJECT_HANDLE h[4];
        CK_ULONG n = 0;
        f_->C_FindObjects(s, h, 4, &n);
        f_->C_CloseSession(s);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Slots().at(0), first);
  }
  go = false;
  for (auto& t : callers) t.join();
  EXPECT_EQ(Slots().size(), 3u);
}

}  // namespace
}  // namespace qxtest
