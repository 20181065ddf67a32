// Logging in: the PIN from the caller as an encrypted block, or typed on the key's keypad; the key's
// answers as the standard's return values; login as the token's state across its sessions.
#include <cstring>

#include "module_fixture.h"

namespace qxtest {
namespace {

using qx::rec::kVerifyPin;

class LoginTest : public ModuleTest {
 protected:
  CK_STATE State(CK_SESSION_HANDLE s) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
    return info.state;
  }
};

TEST_F(LoginTest, WrongPinsCountDownAndARightOneClearsTheCount) {
  CK_SESSION_HANDLE s = Open();
  EXPECT_EQ(Login(s, "11111111"), CKR_PIN_INCORRECT);
  EXPECT_NE(TokenFlags() & CKF_USER_PIN_COUNT_LOW, 0u);
  EXPECT_EQ(State(s), CKS_RO_PUBLIC_SESSION);
  ASSERT_EQ(Login(s), CKR_OK);
  EXPECT_EQ(TokenFlags() & CKF_USER_PIN_COUNT_LOW, 0u);
  EXPECT_EQ(State(s), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(Login(s), CKR_USER_ALREADY_LOGGED_IN);
  // The PIN went as an encrypted block the manager could open: it saw all eight characters.
  EXPECT_EQ(manager().pinLengths, (std::vector<uint32_t>{8, 8}));
}

TEST_F(LoginTest, TheKeysAnswersBecomeTheStandardsReturnValues) {
  struct Case {
    const char* what;
    Injected answer;
    CK_RV rv;
  } cases[] = {
      {"wrong PIN", {Injected::Kind::kStatus, qx::kScardInvalidChv, 3}, CKR_PIN_INCORRECT},
      {"blocked", {Injected::Kind::kStatus, qx::kScardChvBlocked, 0}, CKR_PIN_LOCKED},
      {"cancelled on the keypad", {Injected::Kind::kStatus, qx::kScardCancelledByUser, 0}, CKR_FUNCTION_CANCELED},
      {"nobody typed in time", {Injected::Kind::kStatus, qx::kScardTimeout, 0}, CKR_FUNCTION_CANCELED},
      {"reserved by another session", {Injected::Kind::kReserved, 0, 0}, CKR_FUNCTION_FAILED},
      {"no answer in time", {Injected::Kind::kTimeout, 0, 0}, CKR_DEVICE_ERROR},
      {"the key failed but is still plugged in", {Injected::Kind::kStatus, qx::kScardUnexpected, 0}, CKR_DEVICE_ERROR},
  };
  CK_SESSION_HANDLE s = Open();
  for (const Case& c : cases) {
    manager().Inject(kVerifyPin, c.answer);
    EXPECT_EQ(Login(s, nullptr), c.rv) << c.what;
    EXPECT_EQ(State(s), CKS_RO_PUBLIC_SESSION) << c.what;
  }
}

TEST_F(LoginTest, ALockedKeyAndAFactoryPinRefuseTheLogin) {
  CK_SESSION_HANDLE s = Open();
  WithKeys([](std::vector<FakeKey>& keys) { keys[0].triesLeft = 1; });
  EXPECT_EQ(Login(s, "11111111"), CKR_PIN_LOCKED);
  EXPECT_NE(TokenFlags() & CKF_USER_PIN_LOCKED, 0u);
  EXPECT_EQ(Login(s), CKR_PIN_LOCKED);

  // The right factory PIN: the key must have its PIN changed first.
  WithKeys([](std::vector<FakeKey>& keys) {
    keys[0].triesLeft = 6;
    keys[0].defaultPinChanged = false;
  });
  EXPECT_EQ(Login(s), CKR_PIN_EXPIRED);
  EXPECT_EQ(State(s), CKS_RO_PUBLIC_SESSION);
  EXPECT_NE(TokenFlags() & CKF_USER_PIN_TO_BE_CHANGED, 0u);
}

TEST_F(LoginTest, NoPinMeansTheKeypad) {
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s, nullptr), CKR_OK);
  EXPECT_EQ(manager().pinLengths, std::vector<uint32_t>{0});
  EXPECT_EQ(State(s), CKS_RO_USER_FUNCTIONS);
}

TEST_F(LoginTest, PinsOutsideTheKeysLengthsNeverLeaveTheModule) {
  CK_SESSION_HANDLE s = Open();
  for (const char* pin : {"", "123", "12345678901234567"}) EXPECT_EQ(Login(s, pin), CKR_PIN_LEN_RANGE) << std::strlen(pin) << " digits";
  EXPECT_EQ(manager().Count(kVerifyPin), 0);
}

TEST_F(LoginTest, LoginHoldsForEverySessionAndEndsWithTheLast) {
  CK_SESSION_HANDLE a = Open(), b = Open(true);
  ASSERT_EQ(Login(a), CKR_OK);
  EXPECT_EQ(State(b), CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(f_->C_CloseSession(a), CKR_OK);
  EXPECT_EQ(State(b), CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(f_->C_CloseSession(b), CKR_OK);
  CK_SESSION_HANDLE c = Open();
  EXPECT_EQ(State(c), CKS_RO_PUBLIC_SESSION);
  ASSERT_EQ(Login(c), CKR_OK);
  ASSERT_EQ(f_->C_CloseAllSessions(Slots().at(0)), CKR_OK);
  EXPECT_EQ(State(Open()), CKS_RO_PUBLIC_SESSION);
}

TEST_F(LoginTest, LogoutEndsTheLoginAndNoOtherUserExists) {
  CK_SESSION_HANDLE s = Open();
  EXPECT_EQ(f_->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Login(s, kPin, CKU_SO), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(Login(s, kPin, 42), CKR_USER_TYPE_INVALID);
  ASSERT_EQ(Login(s), CKR_OK);
  EXPECT_EQ(f_->C_Logout(s), CKR_OK);
  EXPECT_EQ(State(s), CKS_RO_PUBLIC_SESSION);
}

}  // namespace
}  // namespace qxtest
