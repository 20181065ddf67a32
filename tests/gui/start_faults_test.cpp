// What the manager tells the customer in a window at a start nobody watches from a terminal: the
// monitor starts it hidden at login.
#include <filesystem>
#include <fstream>

#include "app/start_faults.h"
#include "gui_test_support.h"

namespace qx::test {
namespace {

using app::Button;
using app::DialogHook;

class StartFaultsTest : public GuiTest {
 protected:
  StartFaultsTest() {
    std::filesystem::create_directories(dir_.path() + "/config/qxukey");
    ::setenv("QXUKEY_CONFIG", system_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str(), 1);
  }
  ~StartFaultsTest() override {
    ::unsetenv("QXUKEY_CONFIG");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  TempDir dir_;
  const std::string system_ = dir_.path() + "/QXUKeyConfig.ini";
  const std::string user_ = dir_.path() + "/config/qxukey/QXUKeyConfig.ini";
};

TEST_F(StartFaultsTest, EveryBadSettingsLineIsNamedWithItsFileInOneMessage) {
  std::ofstream(system_) << "[VERSION]\nVALUE=1.0\n[BANK\n";
  std::ofstream(user_) << "[BANK]\nwww.bank.example\n";
  DialogHook::SetNextAnswer(Button::kOk);
  app::ShowSettingsFaults(ManagerSettingsFaults());
  const std::vector<app::ShownDialog> shown = DialogHook::Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].name, QStringLiteral("show_info_dialog")) << "the message that comes up in front";
  const std::string text = shown[0].text.toStdString();
  EXPECT_NE(text.find(system_ + " 第 3 行"), std::string::npos) << text;
  EXPECT_NE(text.find(user_ + " 第 2 行"), std::string::npos) << text;
  EXPECT_EQ(DialogHook::PendingAnswers(), 0u);

  // Sound files say nothing.
  std::ofstream(system_) << "[VERSION]\nVALUE=1.0\n";
  std::ofstream(user_) << "[BANK]\nURL=\n";
  app::ShowSettingsFaults(ManagerSettingsFaults());
  EXPECT_EQ(DialogHook::Shown().size(), 1u);
}

TEST_F(StartFaultsTest, AStartWithoutKeySettingsSaysWhichFileAndWhatToDo) {
  DialogHook::SetNextAnswer(Button::kOk);
  app::ShowStartFailure("/etc/qxukey/qxukey-keys.ini: [SecureMessaging] DigestSeed must be four characters");
  ASSERT_EQ(ShownTexts().size(), 1u);
  EXPECT_TRUE(ShownTexts()[0].contains(QStringLiteral("/etc/qxukey/qxukey-keys.ini: [SecureMessaging] DigestSeed")));
  EXPECT_TRUE(ShownTexts()[0].contains(QStringLiteral("请重新安装"))) << ShownTexts()[0].toStdString();
}

}  // namespace
}  // namespace qx::test
