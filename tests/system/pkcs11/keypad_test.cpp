// The customer's hands on the key while a program waits in C_Login: the PIN typed on the keypad, the
// keypad's cancel key, and the key pulled out meanwhile; what other threads and programs get meanwhile.
#include <fstream>
#include <future>

#include "pkcs11_system.h"

namespace qxtest {
namespace {

class Keypad : public Pkcs11System {
 protected:
  void SetUp() override {
    // Two keys, so that the manager stays when one is pulled out.
    Start(2);
    ASSERT_TRUE(module_.loaded());
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    std::vector<CK_SLOT_ID> slots = module_.Slots(true);
    ASSERT_EQ(slots.size(), 2u);
    ASSERT_EQ(module_->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s_), CKR_OK);
  }
  void TearDown() override { module_->C_Finalize(nullptr); }
  // A login in the background, waiting for the key's keypad.
  std::future<CK_RV> LoginOnKeypad(CK_USER_TYPE user) {
    auto rv = std::async(std::launch::async, [this, user] { return module_->C_Login(s_, user, nullptr, 0); });
    EXPECT_TRUE(Eventually([&] { return Waiting("k1", "keypad-verify"); }));
    return rv;
  }
  CK_OBJECT_HANDLE SignatureKey() {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>("QXUKEY-RSA"), 10}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(module_->C_FindObjectsInit(s_, t, 2), CKR_OK);
    EXPECT_EQ(module_->C_FindObjects(s_, &h, 1, &n), CKR_OK);
    EXPECT_EQ(module_->C_FindObjectsFinal(s_), CKR_OK);
    return h;
  }
  CK_RV SignOnce(CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "payment", sig[256];
    CK_ULONG n = sizeof sig;
    CK_RV rv = module_->C_SignInit(s_, &m, key);
    return rv == CKR_OK ? module_->C_Sign(s_, data, sizeof data, sig, &n) : rv;
  }

  LoadedModule module_;
  CK_SESSION_HANDLE s_ = 0;
};

TEST_F(Keypad, ThePinTypedOnTheKeypadLogsInAndTheCancelKeyCancels) {
  auto login = LoginOnKeypad(CKU_USER);
  ASSERT_EQ(Exec({Bin("qxukey-emu"), "keypad", "k1"}, std::string(kTestPin) + "\n").exit, 0);
  ASSERT_EQ(login.get(), CKR_OK);
  CK_OBJECT_HANDLE key = SignatureKey();
  ASSERT_NE(key, 0u);
  // The signature uses up the verification: the next one asks the keypad again, and is cancelled there.
  ASSERT_EQ(SignOnce(key), CKR_OK);
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(module_->C_SignInit(s_, &m, key), CKR_OK);
  auto again = LoginOnKeypad(CKU_CONTEXT_SPECIFIC);
  ASSERT_EQ(Exec({Bin("qxukey-emu"), "keypad", "k1", "--cancel"}).exit, 0);
  EXPECT_EQ(again.get(), CKR_FUNCTION_CANCELED);
  // The operation waits for another try.
  auto retry = LoginOnKeypad(CKU_CONTEXT_SPECIFIC);
  ASSERT_EQ(Exec({Bin("qxukey-emu"), "keypad", "k1"}, std::string(kTestPin) + "\n").exit, 0);
  ASSERT_EQ(retry.get(), CKR_OK);
  CK_BYTE data[] = "payment", sig[256];
  CK_ULONG n = sizeof sig;
  EXPECT_EQ(module_->C_Sign(s_, data, sizeof data, sig, &n), CKR_OK);
}

TEST_F(Keypad, AKeyPulledWhileTheKeypadWaitsEndsTheLoginAndItsToken) {
  auto login = LoginOnKeypad(CKU_USER);
  ASSERT_EQ(Exec({Bin("qxukey-emu"), "unplug", "k1"}).exit, 0);
  CK_RV rv = login.get();
  EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) << rv;
  EXPECT_EQ(module_.Slots(true).size(), 1u);
  CK_SESSION_INFO info{};
  EXPECT_EQ(module_->C_GetSessionInfo(s_, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Keypad, TokenInfoComesWhileALoginWaitsAtTheKeypad) {
  auto login = LoginOnKeypad(CKU_USER);
  // A browser's other thread looks at the token while the customer has not typed yet.
  CK_TOKEN_INFO info{};
  EXPECT_EQ(module_->C_GetTokenInfo(module_.Slots(true)[0], &info), CKR_OK);
  EXPECT_TRUE(Waiting("k1", "keypad-verify"));
  EXPECT_EQ(login.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(Exec({Bin("qxukey-emu"), "keypad", "k1"}, std::string(kTestPin) + "\n").exit, 0);
  EXPECT_EQ(login.get(), CKR_OK);
}

TEST_F(Keypad, AnotherProgramNeverSignsOnThisProgramsVerification) {
  auto login = LoginOnKeypad(CKU_USER);
  ASSERT_EQ(Exec({Bin("qxukey-emu"), "keypad", "k1"}, std::string(kTestPin) + "\n").exit, 0);
  ASSERT_EQ(login.get(), CKR_OK);
  // This program's verification stands on the key. Another program, its signature and its login,
  // each has the customer asked at the keypad, where the customer cancels. pkcs11-tool tries a
  // failed one-part signature again in parts, so its signature asks twice.
  KeypadHand hand("k1", {KeypadHand::Act::kCancel, KeypadHand::Act::kCancel, KeypadHand::Act::kCancel});
  const std::string data = Dir("order.txt");
  std::ofstream(data) << "transfer 100 CNY";
  Result sign = P11({"--sign", "-m", "SHA256-RSA-PKCS", "--label", "QXUKEY-RSA", "-i", data, "-o", Dir("sig.bin")});
  EXPECT_NE(sign.exit, 0) << sign.out;
  EXPECT_TRUE(Contains(sign.out, "CKR_FUNCTION_CANCELED")) << sign.out;
  Result other = P11({"--login", "--sign", "-m", "SHA256-RSA-PKCS", "--label", "QXUKEY-RSA", "-i", data, "-o",
                      Dir("sig2.bin")});
  EXPECT_NE(other.exit, 0) << other.out;
  EXPECT_TRUE(Contains(other.out, "CKR_FUNCTION_CANCELED")) << other.out;
  // The hand counts an answer once its command has ended, which may be after the program saw it.
  EXPECT_TRUE(Eventually([&] { return hand.Answered() == 3; })) << hand.Answered();
  // This program's own verification was left for its own signature.
  EXPECT_EQ(SignOnce(SignatureKey()), CKR_OK);
}

}  // namespace
}  // namespace qxtest
