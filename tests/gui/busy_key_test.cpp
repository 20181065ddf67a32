// The customer's commands while a client's keypad verification waits at one of its questions (the
// retry question, the locked message): the question holds nothing of the key, so each command runs to
// its end, and so does the request once the question is answered.
#include <QPushButton>
#include <QTreeWidget>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/key_choice.h"
#include "app/manager_dlg.h"
#include "app/qt_ui.h"
#include "keys/key_operations.h"
#include "gui_test_support.h"
#include "tests/paths/test_paths.h"

namespace qx::test {
namespace {

using app::Answer;
using app::Button;
using app::DialogHook;

class BusyKeyTest : public GuiTest {
 protected:
  BusyKeyTest() {
    // The reset dialog reads the shipped script from beside the program.
    const char* old = std::getenv("QXUKEY_PROGRAM_DIR");
    oldProgramDir_ = old ? old : "";
    ::setenv("QXUKEY_PROGRAM_DIR", qxtest::BinPath().c_str(), 1);
  }
  ~BusyKeyTest() override { ::setenv("QXUKEY_PROGRAM_DIR", oldProgramDir_.c_str(), 1); }

  static bool WasShown(const char* text) {
    for (const QString& t : ShownTexts())
      if (t == QString::fromUtf8(text)) return true;
    return false;
  }

  std::string oldProgramDir_;
};

TEST_F(BusyKeyTest, CommandsRunToTheirEndWhileAVerificationWaitsAtItsQuestion) {
  enum class Command { kRename, kReset, kChangePin };
  struct Case {
    const char* what;
    bool locked;  // the locked message; else the retry question
    Command command;
  } const cases[] = {
      {"rename at the retry question", false, Command::kRename},
      {"reset at the retry question", false, Command::kReset},
      {"PIN change at the retry question", false, Command::kChangePin},
      {"rename at the locked message", true, Command::kRename},
      {"reset at the locked message", true, Command::kReset},
      {"PIN change at the locked message", true, Command::kChangePin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DialogHook::Reset();
    Watchdog dog(120, c.what);
    EmuKeyEnv env;
    auto services = std::make_shared<CKeyServices>();
    CKeyList keys(CKeyList::BuildingWith(services));
    std::shared_ptr<CKeyContext> ctx = AddKeyAside(keys, env.path());
    ASSERT_TRUE(ctx);
    app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
    app::QtUi ui(&dlg);
    ScopedUi install(*services, &ui);
    dlg.RebuildKeyTree();
    if (c.locked) {
      // Wrong PINs from a client leave one try for the keypad.
      for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Aside([&] { return keyops::VerifyPin(*ctx, reinterpret_cast<const uint8_t*>("00000000"), 8, nullptr); }),
                  kScardInvalidChv);
    }

    // While the question is open, the customer runs the command and it ends; then the question is
    // answered (the retry declined, the locked message acknowledged).
    Answer question;
    question.button = c.locked ? Button::kOk : Button::kCancel;
    const char* done = nullptr;
    switch (c.command) {
      case Command::kRename:
        question.whileOpen = [&] {
          dlg.Button(app::kButtonRename)->click();
          EXPECT_TRUE(WaitUntil([] { return WasShown("KEY名称修改成功"); }));
        };
        done = "KEY名称修改成功";
        break;
      case Command::kReset:
        question.whileOpen = [&] { dlg.Button(app::kButtonReset)->click(); };
        done = "初始化成功，请重新拔插USB KEY";
        break;
      case Command::kChangePin:
        question.whileOpen = [&] {
          dlg.Button(app::kButtonChangePin)->click();
          dlg.WaitForWorkers();
        };
        done = c.locked ? "原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行" : "修改PIN码成功，请牢记您的PIN码";
        break;
    }
    DialogHook::SetNextAnswer(question);
    switch (c.command) {
      case Command::kRename:
        DialogHook::SetNextAnswer(Button::kOk, QStringLiteral("备用卡"));
        DialogHook::SetNextAnswer(Button::kOk);
        break;
      case Command::kReset:
        DialogHook::SetNextAnswer(Button::kOk);  // "初始化"
        DialogHook::SetNextAnswer(Button::kOk);  // "是"
        DialogHook::SetNextAnswer(Button::kOk);  // the result
        break;
      case Command::kChangePin:
        DialogHook::SetNextAnswer(Button::kOk);
        break;
    }

    env.Type("11111111");  // the wrong PIN at the keypad
    if (c.command == Command::kChangePin && !c.locked) env.Type(std::string(kEmuPin) + "#11223344");
    std::atomic<bool> answered{false};
    Status st = kOk;
    std::thread request([&] {
      st = keyops::VerifyPin(*ctx, nullptr, 0, nullptr);
      answered = true;
    });
    const bool ended = WaitUntil([&] { return answered.load(); });
    request.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(st, c.locked ? kScardChvBlocked : kScardInvalidChv);
    EXPECT_TRUE(WasShown(done)) << ShownTexts().back().toStdString();
    EXPECT_EQ(DialogHook::PendingAnswers(), 0u);
    if (c.command == Command::kRename) {
      EXPECT_EQ(dlg.Tree()->topLevelItem(0)->child(0)->text(0), QStringLiteral("备用卡"));
      EXPECT_EQ(ctx->Label(), "\xB1\xB8\xD3\xC3\xBF\xA8");  // GBK, as the key keeps it
    }
  }
}

// Handing work to the window thread while holding a key's card mutex is caught where it happens.
TEST_F(BusyKeyTest, AskingTheWindowWhileHoldingTheKeyEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EmuKeyEnv env;
  std::shared_ptr<CKeyContext> ctx = Aside([&] { return CKeyContext::Build(env.path().c_str()); });
  CKeyList keys;
  app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
  app::QtUi ui(&dlg);
  EXPECT_DEATH(Aside([&] {
                 CCachedCardMutex held(ctx->CardMutex());
                 ui.ShowInfo("提示", "text", kLayoutOneButton);
               }),
               "a thread that holds a card mutex waits for the window thread at .*qt_ui.cpp.*ShowInfo.*; the card "
               "mutex was taken at .*busy_key_test.cpp");
}

}  // namespace
}  // namespace qx::test
