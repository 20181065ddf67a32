// Starting and stopping the module: C_Initialize's arguments, calls before it, and a child made by fork
// that starts the module afresh.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "module_fixture.h"

namespace qxtest {
namespace {

CK_RV Dummy(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV DummyOne(CK_VOID_PTR) { return CKR_OK; }

class EntryPoints : public ModuleTest {};

TEST_F(EntryPoints, InitializeArgumentsAreCheckedAsTheStandardSays) {
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  struct Case {
    const char* what;
    CK_C_INITIALIZE_ARGS args;
    CK_RV rv;
  } cases[] = {
      {"no locking asked for", {nullptr, nullptr, nullptr, nullptr, 0, nullptr}, CKR_OK},
      {"the system's locks", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
      {"no threads of its own (NSS)", {nullptr, nullptr, nullptr, nullptr, CKF_LIBRARY_CANT_CREATE_OS_THREADS, nullptr},
       CKR_OK},
      {"the caller's locks or the system's", {Dummy, DummyOne, DummyOne, DummyOne, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
      {"the caller's locks only", {Dummy, DummyOne, DummyOne, DummyOne, 0, nullptr}, CKR_CANT_LOCK},
      {"some of the caller's locks", {Dummy, nullptr, DummyOne, DummyOne, CKF_OS_LOCKING_OK, nullptr}, CKR_ARGUMENTS_BAD},
      {"a reserved pointer", {nullptr, nullptr, nullptr, nullptr, 0, reinterpret_cast<void*>(1)}, CKR_ARGUMENTS_BAD},
  };
  for (Case& c : cases) {
    EXPECT_EQ(f_->C_Initialize(&c.args), c.rv) << c.what;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED) << c.what;
      EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK) << c.what;
    }
  }
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  int notNull = 0;
  EXPECT_EQ(f_->C_Finalize(&notNull), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(EntryPoints, EveryCallBeforeInitializeIsRefused) {
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  CK_FUNCTION_LIST& f = *f_;
  CK_ULONG n = 0;
  CK_BYTE buf[64];
  CK_INFO info;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE s = 0;
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
  const std::vector<std::function<CK_RV()>> calls = {
      [&] { return f.C_GetInfo(&info); },
      [&] { return f.C_GetSlotList(CK_TRUE, nullptr, &n); },
      [&] { CK_SLOT_INFO i; return f.C_GetSlotInfo(1, &i); },
      [&] { CK_TOKEN_INFO i; return f.C_GetTokenInfo(1, &i); },
      [&] { return f.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); },
      [&] { return f.C_GetMechanismList(1, nullptr, &n); },
      [&] { return f.C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s); },
      [&] { return f.C_CloseAllSessions(1); },
      [&] { return f.C_Login(1, CKU_USER, nullptr, 0); },
      [&] { return f.C_FindObjectsInit(1, &a, 1); },
      [&] { return f.C_GetAttributeValue(1, 1, &a, 1); },
      [&] { return f.C_SignInit(1, &m, 1); },
      [&] { return f.C_Sign(1, buf, 4, buf, &n); },
      [&] { return f.C_DecryptInit(1, &m, 1); },
      [&] { return f.C_GenerateRandom(1, buf, 8); },
      [&] { return f.C_CreateObject(1, &a, 1, &s); },
      [&] { return f.C_EncryptInit(1, &m, 1); },
  };
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), CKR_CRYPTOKI_NOT_INITIALIZED) << "call " << i;
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

TEST_F(EntryPoints, AForkedChildStartsTheModuleAfreshAndTheParentKeepsItsOwn) {
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s), CKR_OK);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's state is not the child's: not initialised until it says so, then it works.
    CK_ULONG n = 0;
    int code = f_->C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_CRYPTOKI_NOT_INITIALIZED ? 0 : 1;
    code |= f_->C_Initialize(nullptr) == CKR_OK ? 0 : 2;
    code |= f_->C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK && n == 1 ? 0 : 4;
    CK_SESSION_INFO info{};
    code |= f_->C_GetSessionInfo(s, &info) == CKR_SESSION_HANDLE_INVALID ? 0 : 8;
    ::_exit(code);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  CK_SESSION_INFO info{};
  ASSERT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
}

}  // namespace
}  // namespace qxtest
