// The reset dialog against an emulated key: confirmation, the shipped script run on its own thread,
// the bar at its end and the key wiped.
#include <QPushButton>
#include <future>
#include <thread>

#include "app/qt_ui.h"
#include "app/reset_dlg.h"
#include "keys/key_list.h"
#include "gui_test_support.h"
#include "tests/paths/test_paths.h"

namespace qx::test {
namespace {

using app::Button;
using app::DialogHook;

const std::string kScript = qxtest::BinPath("/FS1024.dat");

bool HasCertificates(emu::VirtualKey& key) { return key.StatusJson().find("\"certificate\":true") != std::string::npos; }

using ResetWindowTest = GuiTest;

TEST_F(ResetWindowTest, ConfirmedResetWipesTheKeyAndFillsTheBar) {
  EmuKeyEnv env;
  std::shared_ptr<CKeyContext> ctx = Aside([&] { return CKeyContext::Build(env.path().c_str()); });
  ASSERT_TRUE(HasCertificates(*env.key()));
  app::CResetUKeyDlg dlg(ctx, nullptr, kScript);
  EXPECT_EQ(dlg.Progress()->Step(), 5);
  DialogHook::SetNextAnswer(Button::kOk);  // "初始化"
  DialogHook::SetNextAnswer(Button::kOk);  // "是"
  DialogHook::SetNextAnswer(Button::kOk);  // the result
  EXPECT_EQ(app::RunDialog(dlg), QDialog::Accepted);
  const std::vector<QString> texts = ShownTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], QStringLiteral("重置USB Key将删除现有证书，是否继续？"));
  EXPECT_EQ(texts[2], QStringLiteral("初始化成功，请重新拔插USB KEY"));
  EXPECT_GT(dlg.Progress()->Upper(), 1);
  EXPECT_EQ(dlg.Progress()->Pos(), dlg.Progress()->Upper());
  EXPECT_EQ(dlg.Progress()->ShownText(), QStringLiteral("100%"));
  app::SaveScreenshot(dlg, QStringLiteral("reset_dialog_done"));
  EXPECT_FALSE(HasCertificates(*env.key()));
}

TEST_F(ResetWindowTest, AnsweringNoChangesNothing) {
  EmuKeyEnv env;
  std::shared_ptr<CKeyContext> ctx = Aside([&] { return CKeyContext::Build(env.path().c_str()); });
  app::CResetUKeyDlg dlg(ctx, nullptr, kScript);
  DialogHook::SetNextAnswer(Button::kOk);
  DialogHook::SetNextAnswer(Button::kCancel);  // "否"
  EXPECT_EQ(app::RunDialog(dlg), QDialog::Rejected);
  EXPECT_TRUE(dlg.StartButton()->isEnabled());
  EXPECT_EQ(dlg.Progress()->Pos(), 0);
  EXPECT_TRUE(HasCertificates(*env.key()));
}

TEST_F(ResetWindowTest, MissingScriptDoesNothingVisible) {
  EmuKeyEnv env;
  std::shared_ptr<CKeyContext> ctx = Aside([&] { return CKeyContext::Build(env.path().c_str()); });
  app::CResetUKeyDlg dlg(ctx, nullptr, "/nonexistent/FS1024.dat");
  DialogHook::SetNextAnswer(Button::kOk);
  DialogHook::SetNextAnswer(Button::kOk);
  EXPECT_EQ(app::RunDialog(dlg), QDialog::Rejected);  // no answer left: closed
  EXPECT_EQ(ShownTexts().size(), 2u);  // the dialog and its confirmation, no result
  EXPECT_TRUE(dlg.StartButton()->isEnabled());
  EXPECT_TRUE(HasCertificates(*env.key()));
}

TEST_F(ResetWindowTest, PulledKeyFailsAndTheButtonComesBack) {
  EmuKeyEnv env;
  std::shared_ptr<CKeyContext> ctx = Aside([&] { return CKeyContext::Build(env.path().c_str()); });
  env.Unplug();
  app::CResetUKeyDlg dlg(ctx, nullptr, kScript);
  DialogHook::SetNextAnswer(Button::kOk);
  DialogHook::SetNextAnswer(Button::kOk);
  DialogHook::SetNextAnswer(Button::kOk);
  EXPECT_EQ(app::RunDialog(dlg), QDialog::Rejected);
  ASSERT_EQ(ShownTexts().size(), 3u);
  EXPECT_EQ(ShownTexts()[2], QStringLiteral("初始化失败"));
  EXPECT_TRUE(dlg.StartButton()->isEnabled());
}

// The dialog may go while a reset runs (the manager ends): the thread keeps the key and finishes,
// and what it hands to the window thread afterwards finds no dialog to touch.
TEST_F(ResetWindowTest, DialogGoneWhileTheResetRunsIsNotTouchedByWhatTheThreadPostsAfter) {
  EmuKeyEnv env;
  std::shared_ptr<CKeyContext> ctx = Aside([&] { return CKeyContext::Build(env.path().c_str()); });
  // Another user of the key holds it until the dialog has gone, so that the reset waits.
  std::promise<void> held, release;
  std::thread holder([&] {
    CCachedCardMutex busy(ctx->CardMutex());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto* dlg = new app::CResetUKeyDlg(ctx, nullptr, kScript);
  const std::shared_ptr<const std::atomic<bool>> running = dlg->RunningFlag();
  DialogHook::SetNextAnswer(Button::kOk);  // "是"
  dlg->StartButton()->click();
  ASSERT_TRUE(running->load());
  delete dlg;
  release.set_value();
  holder.join();
  ASSERT_TRUE(WaitUntil([&] { return !running->load(); }));
  // Everything the thread posted is queued before this.
  bool drained = false;
  app::PostToMainThread([&] { drained = true; });
  ASSERT_TRUE(WaitUntil([&] { return drained; }));
  EXPECT_FALSE(HasCertificates(*env.key()));
  EXPECT_EQ(ShownTexts().size(), 1u);  // the confirmation; no result for a dialog that is gone
}

TEST(TextProgressCtrl, PercentUnlessItHasItsOwnText) {
  app::CTextProgressCtrl bar;
  bar.resize(200, 20);
  bar.SetRange(0, 8);
  bar.SetPos(3);
  EXPECT_EQ(bar.ShownText(), QStringLiteral("37%"));
  bar.SetText(QStringLiteral("正在初始化"));
  EXPECT_EQ(bar.ShownText(), QStringLiteral("正在初始化"));
  bar.SetRange(5, 5);
  bar.SetText(QString());
  EXPECT_EQ(bar.ShownText(), QString());
}

}  // namespace
}  // namespace qx::test
