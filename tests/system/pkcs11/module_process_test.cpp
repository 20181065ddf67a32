// The module in a program's process over a real manager: a forked child with its own reply window,
// tokens that come with the manager and go with it, and the one symbol it exports.
#include <sys/wait.h>

#include <future>

#include "client/connection.h"
#include "pkcs11_system.h"

namespace qxtest {
namespace {

class ModuleProcess : public Pkcs11System {
 protected:
  void TearDown() override {
    if (module_.loaded()) module_->C_Finalize(nullptr);
  }
  CK_RV Random(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = module_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    CK_BYTE buf[40] = {};
    if (rv == CKR_OK) rv = module_->C_GenerateRandom(s, buf, sizeof buf);
    if (rv == CKR_OK) rv = module_->C_CloseSession(s);
    return rv;
  }
  LoadedModule module_;
};

TEST_F(ModuleProcess, AForkedChildTalksToTheManagerThroughItsOwnReplyWindow) {
  Start();
  ASSERT_TRUE(module_.loaded());
  ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
  std::vector<CK_SLOT_ID> slots = module_.Slots(true);
  ASSERT_EQ(slots.size(), 1u);
  ASSERT_EQ(Random(slots[0]), CKR_OK);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = module_->C_Initialize(nullptr) == CKR_OK ? 0 : 1;
    std::vector<CK_SLOT_ID> mine = module_.Slots(true);
    code |= mine.size() == 1 ? 0 : 2;
    CK_TOKEN_INFO info{};
    code |= !mine.empty() && module_->C_GetTokenInfo(mine[0], &info) == CKR_OK ? 0 : 4;
    code |= !mine.empty() && Random(mine[0]) == CKR_OK ? 0 : 8;
    code |= module_->C_Finalize(nullptr) == CKR_OK ? 0 : 16;
    ::_exit(code);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The parent's own window is untouched by the child's.
  EXPECT_EQ(Random(slots[0]), CKR_OK);
}

TEST_F(ModuleProcess, TokensComeWhenTheManagerStartsAndGoWhenItEnds) {
  Start(1, false);
  ASSERT_TRUE(module_.loaded());
  CK_C_INITIALIZE_ARGS nss{nullptr, nullptr, nullptr, nullptr,
                           CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS, nullptr};
  ASSERT_EQ(module_->C_Initialize(&nss), CKR_OK);
  EXPECT_TRUE(module_.Slots(true).empty());
  std::vector<CK_SLOT_ID> all = module_.Slots(false);
  ASSERT_EQ(all.size(), 1u);

  auto event = std::async(std::launch::async, [this] {
    CK_SLOT_ID id = 0;
    CK_RV rv = module_->C_WaitForSlotEvent(0, &id, nullptr);
    return rv == CKR_OK ? id : 0;
  });
  ASSERT_TRUE(env_.StartManager(1)) << ReadFile(env_.ManagerLog());
  EXPECT_EQ(event.get(), all[0]);
  EXPECT_EQ(module_.Slots(true), all);

  // The last key pulled ends the manager, and with it the token.
  auto gone = std::async(std::launch::async, [this] {
    CK_SLOT_ID id = 0;
    CK_RV rv = module_->C_WaitForSlotEvent(0, &id, nullptr);
    return rv == CKR_OK ? id : 0;
  });
  ASSERT_EQ(Exec({Bin("qxukey-emu"), "unplug", "k1"}).exit, 0);
  EXPECT_EQ(gone.get(), all[0]);
  EXPECT_TRUE(module_.Slots(true).empty());
  CK_SLOT_ID none = 0;
  EXPECT_EQ(module_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &none, nullptr), CKR_NO_EVENT);
}

TEST_F(ModuleProcess, AProgramOnTheClientLibraryThatLoadsTheModuleTooGetsEveryAnswerRight) {
  Start();
  ASSERT_TRUE(module_.loaded());
  // The program's own copy of the client library and the module's copy each name reply windows.
  auto own = qx::client::Connection::Open(qx::client::Connection::DefaultSession());
  ASSERT_TRUE(own);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(module_.Slots(true).size(), 1u) << "round " << round;
    qx::client::Request r(qx::rec::kEnumKeys, qx::rec::ListQuery{1, 0});
    qx::client::Answer a;
    ASSERT_EQ(own->Call(r, a, 20000), qx::client::CallResult::kAnswered) << "round " << round;
    qx::rec::KeyListInfo info{};
    EXPECT_TRUE(a.GetBody(info) && info.count == 1) << "round " << round;
    ASSERT_EQ(module_->C_Finalize(nullptr), CKR_OK);
  }
}

}  // namespace
}  // namespace qxtest
