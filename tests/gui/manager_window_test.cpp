// The main window: its tree for the keys present, the commands on the chosen key or certificate, and
// the ways it is closed without the manager ending.
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTreeWidget>
#include <QtTest/QTest>

#include "app/key_choice.h"
#include "app/manager_dlg.h"
#include "app/qt_ui.h"
#include "keys/key_list.h"
#include "gui_test_support.h"

namespace qx::test {
namespace {

using app::Button;
using app::DialogHook;

struct ItemView {
  QString text;
  int keySpec;
  int children;
};

std::vector<ItemView> Children(QTreeWidgetItem* item) {
  std::vector<ItemView> out;
  for (int i = 0; i < item->childCount(); ++i)
    out.push_back({item->child(i)->text(0), item->child(i)->data(0, app::kKeySpecRole).toInt(),
                   item->child(i)->childCount()});
  return out;
}

class ManagerWindowTest : public GuiTest {
 protected:
  ManagerSettings Settings() {
    ManagerSettings s;
    s.version = "2.0.1";
    return s;
  }
};

TEST_F(ManagerWindowTest, NoKeyShowsTheRootAlone) {
  CKeyList keys;
  app::QXUKeyManagerDlg dlg(keys, Settings());
  dlg.RebuildKeyTree();
  ASSERT_EQ(dlg.Tree()->topLevelItemCount(), 1);
  EXPECT_EQ(dlg.Tree()->topLevelItem(0)->text(0), QStringLiteral("证书管理"));
  EXPECT_EQ(dlg.Tree()->topLevelItem(0)->childCount(), 0);
}

TEST_F(ManagerWindowTest, EmulatedKeyShowsItsLabelAndCertificates) {
  EmuKeyEnv env;
  CKeyList keys;
  app::QXUKeyManagerDlg dlg(keys, Settings());
  dlg.Initialise(false);
  dlg.InitialScan();  // finds the key through discovery, as at start-up
  Settle(dlg);
  ASSERT_EQ(keys.Count(), 1u);
  QTreeWidgetItem* root = dlg.Tree()->topLevelItem(0);
  ASSERT_EQ(root->childCount(), 1);
  QTreeWidgetItem* key = root->child(0);
  EXPECT_EQ(key->text(0), QStringLiteral("Salary"));
  EXPECT_EQ(app::ItemContext(key), keys.FirstEntry());
  // Per container the exchange certificate first (item data 1), then the signature certificate (2).
  const std::vector<ItemView> certs = Children(key);
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[0].text, QStringLiteral("Salary Exchange"));
  EXPECT_EQ(certs[0].keySpec, 1);
  EXPECT_EQ(certs[1].text, QStringLiteral("Salary Signature"));
  EXPECT_EQ(certs[1].keySpec, 2);
  EXPECT_EQ(certs[2].text, QStringLiteral("Salary SM2 Signature"));
  EXPECT_EQ(certs[2].keySpec, 2);
  EXPECT_TRUE(key->isExpanded());
  EXPECT_TRUE(root->isExpanded());
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("泰沃银行USB KEY用户管理工具 2.0.1"));
  app::SaveScreenshot(dlg, QStringLiteral("manager_dialog"));
}

TEST_F(ManagerWindowTest, KeysWithoutCertificatesOrContextShowPlaceholderOrNothing) {
  // Keys built by hand: a container without certificates, no container at all, and no context.
  auto withContainer = std::make_shared<CKeyContext>();
  withContainer->SetLabelText("Spare");
  KeyEntry* c = withContainer->Containers().Add("EMPTY", 0);
  ASSERT_NE(c, nullptr);
  c->pairs.push_back(KeyPairEntry{});
  c->pairs.back().keySpec = kKeySpecSignature;
  c->pairs.back().present = true;
  c->pairs.back().usable = true;
  auto bare = std::make_shared<CKeyContext>();
  std::map<std::string, std::shared_ptr<CKeyContext>> made = {{"a", withContainer}, {"b", bare}, {"c", nullptr}};
  CKeyList keys([&](const char* path) { return made[path]; });
  keys.AddKey("a");
  keys.AddKey("b");
  keys.AddKey("c");
  app::QXUKeyManagerDlg dlg(keys, Settings());
  dlg.RebuildKeyTree();
  QTreeWidgetItem* root = dlg.Tree()->topLevelItem(0);
  const std::vector<ItemView> k = Children(root);
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].text, QStringLiteral("Spare"));
  ASSERT_EQ(k[0].children, 1);
  EXPECT_EQ(root->child(0)->child(0)->text(0), QStringLiteral("无证书"));
  EXPECT_EQ(root->child(0)->child(0)->data(0, app::kKeySpecRole).toInt(), 0);
  EXPECT_EQ(k[1].text, QStringLiteral("USB Key"));  // no label
  EXPECT_EQ(root->child(1)->child(0)->text(0), QStringLiteral("无证书"));
  EXPECT_EQ(k[2].text, QStringLiteral("USB Key"));  // no context: nothing could be read
  EXPECT_EQ(k[2].children, 0);
  EXPECT_FALSE(root->child(2)->isExpanded());
}

TEST_F(ManagerWindowTest, CloseEnterAndEscapeHideWithoutEndingAndShowComesBackCentred) {
  CKeyList keys;
  app::QXUKeyManagerDlg dlg(keys, Settings());
  dlg.Initialise(false);
  ASSERT_TRUE(dlg.isVisible());
  EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ((dlg.windowFlags() & Qt::WindowType_Mask), Qt::Tool);
  QTest::keyClick(&dlg, Qt::Key_Return);
  QTest::keyClick(&dlg, Qt::Key_Enter);
  QTest::keyClick(&dlg, Qt::Key_Escape);
  QTest::keyClick(&dlg, Qt::Key_F1);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_TRUE(DialogHook::Shown().empty());
  dlg.close();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_FALSE(dlg.QuitRequested());
  EXPECT_EQ(dlg.pos(), QPoint(-200, -200));
  dlg.ShowWindow();
  EXPECT_TRUE(dlg.isVisible());
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(dlg.x(), screen.width() / 2 - dlg.width() / 2);
  EXPECT_EQ(dlg.y(), screen.height() / 2 - dlg.height() / 2);
  dlg.HideWindow();
}

TEST_F(ManagerWindowTest, TrayTipIsTheTitleCutTo127Characters) {
  CKeyList keys;
  ManagerSettings s;
  s.version = std::string(200, 'v');
  app::QXUKeyManagerDlg dlg(keys, s);
  dlg.Initialise(true);
  EXPECT_EQ(dlg.windowTitle().size(), 18 + 200);
  EXPECT_EQ(dlg.TrayTip(), dlg.windowTitle().left(127));
}

TEST_F(ManagerWindowTest, HiddenStartStaysOffScreen) {
  CKeyList keys;
  app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
  dlg.Initialise(true);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("泰沃银行USB KEY用户管理工具"));
}

TEST_F(ManagerWindowTest, KeyCommandsWithoutAChoiceAskForAKey) {
  CKeyList keys([](const char*) { return std::make_shared<CKeyContext>(); });
  keys.AddKey("a");
  keys.AddKey("b");
  app::QXUKeyManagerDlg dlg(keys, Settings());
  dlg.RebuildKeyTree();
  for (int id : {app::kButtonRename, app::kButtonChangePin, app::kButtonReset}) {
    DialogHook::Reset();
    dlg.Button(id)->click();
    ASSERT_EQ(ShownTexts().size(), 1u) << id;
    EXPECT_EQ(ShownTexts()[0], QStringLiteral("请先选择需要操作的KEY设备")) << id;
  }
  DialogHook::Reset();
  dlg.Button(app::kButtonViewCert)->click();
  ASSERT_EQ(ShownTexts().size(), 1u);
  EXPECT_EQ(ShownTexts()[0], QStringLiteral("请先选择证书"));
}

TEST_F(ManagerWindowTest, RenameOfTheOnlyKeyChangesItsLabelAndTheTree) {
  EmuKeyEnv env;
  CKeyList keys;
  AddKeyAside(keys, env.path());
  app::QXUKeyManagerDlg dlg(keys, Settings());
  dlg.RebuildKeyTree();
  DialogHook::SetNextAnswer(Button::kOk, QStringLiteral("工资卡"));
  DialogHook::SetNextAnswer(Button::kOk);
  dlg.Button(app::kButtonRename)->click();
  ASSERT_TRUE(WaitUntil([] { return ShownTexts().size() == 2; }));
  EXPECT_EQ(ShownTexts()[1], QStringLiteral("KEY名称修改成功"));
  EXPECT_EQ(dlg.Tree()->topLevelItem(0)->child(0)->text(0), QStringLiteral("工资卡"));
  // The key itself keeps it: a fresh context reads the new label.
  CKeyList again;
  AddKeyAside(again, env.path());
  app::QXUKeyManagerDlg other(again, Settings());
  other.RebuildKeyTree();
  EXPECT_EQ(other.Tree()->topLevelItem(0)->child(0)->text(0), QStringLiteral("工资卡"));
}

TEST_F(ManagerWindowTest, TreeRebuiltWhileTheNameIsTypedGetsTheNewNameOrNothingWhenTheKeyWent) {
  // A key arriving or a request writing a certificate rebuilds the tree while the name dialog is
  // open, and frees the item the command started from.
  struct Case {
    const char* what;
    bool pulled;
    const char* message;
    int keysShown;
  } const cases[] = {
      {"tree rebuilt", false, "KEY名称修改成功", 1},
      {"key pulled and gone from the tree", true, "程序异常，修改失败", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DialogHook::Reset();
    EmuKeyEnv env;
    CKeyList keys;
    AddKeyAside(keys, env.path());
    app::QXUKeyManagerDlg dlg(keys, Settings());
    dlg.RebuildKeyTree();
    app::Answer name;
    name.text = QStringLiteral("工资卡");
    name.whileOpen = [&] {
      if (c.pulled) {
        env.Unplug();
        Aside([&] { keys.RemoveKey(env.path().c_str()); });
      }
      dlg.RebuildKeyTree();
    };
    DialogHook::SetNextAnswer(name);
    DialogHook::SetNextAnswer(Button::kOk);
    dlg.Button(app::kButtonRename)->click();
    ASSERT_TRUE(WaitUntil([] { return ShownTexts().size() == 2; }));
    EXPECT_EQ(ShownTexts()[1], QString::fromUtf8(c.message));
    QTreeWidgetItem* root = dlg.Tree()->topLevelItem(0);
    ASSERT_EQ(root->childCount(), c.keysShown);
    if (c.keysShown == 1) {
      EXPECT_EQ(root->child(0)->text(0), QStringLiteral("工资卡"));
    }
  }
}

TEST_F(ManagerWindowTest, NameOutsideTheKeysCodePageIsRefusedAndTheLabelKept) {
  EmuKeyEnv env;
  CKeyList keys;
  AddKeyAside(keys, env.path());
  app::QXUKeyManagerDlg dlg(keys, Settings());
  dlg.RebuildKeyTree();
  DialogHook::SetNextAnswer(Button::kOk, QStringLiteral("卡\U0001F600"));
  DialogHook::SetNextAnswer(Button::kOk);
  dlg.Button(app::kButtonRename)->click();
  ASSERT_EQ(ShownTexts().size(), 2u);
  EXPECT_EQ(ShownTexts()[1], QStringLiteral("程序异常，修改失败"));
  EXPECT_EQ(dlg.Tree()->topLevelItem(0)->child(0)->text(0), QStringLiteral("Salary"));
  EXPECT_EQ(keys.FirstEntry()->Label(), "Salary");
}

TEST_F(ManagerWindowTest, ViewShowsTheChosenCertificateAndNothingForThePlaceholder) {
  EmuKeyEnv env;
  CKeyList keys;
  AddKeyAside(keys, env.path());
  app::QXUKeyManagerDlg dlg(keys, Settings());
  dlg.RebuildKeyTree();
  QTreeWidgetItem* key = dlg.Tree()->topLevelItem(0)->child(0);
  key->child(1)->setSelected(true);
  DialogHook::SetNextAnswer(Button::kOk);
  dlg.Button(app::kButtonViewCert)->click();
  const std::vector<app::ShownDialog> shown = DialogHook::Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].name, QStringLiteral("cert_view_dialog"));
  EXPECT_EQ(shown[0].text, QStringLiteral("Salary Signature"));

  auto empty = std::make_shared<CKeyContext>();
  empty->Containers().Add("EMPTY", 0);
  CKeyList one([&](const char*) { return empty; });
  one.AddKey("x");
  app::QXUKeyManagerDlg placeholder(one, Settings());
  placeholder.RebuildKeyTree();
  DialogHook::Reset();
  placeholder.Button(app::kButtonViewCert)->click();
  EXPECT_TRUE(DialogHook::Shown().empty());
}

TEST_F(ManagerWindowTest, ButtonsAreDisabledAndEnabledTogether) {
  CKeyList keys;
  app::QXUKeyManagerDlg dlg(keys, Settings());
  app::QtUi ui(&dlg);
  dlg.EnableButtons(false);
  for (int id = app::kButtonRename; id <= app::kButtonNotice; ++id) EXPECT_FALSE(dlg.Button(id)->isEnabled()) << id;
  ui.EnableButtons(true);
  for (int id = app::kButtonRename; id <= app::kButtonNotice; ++id) EXPECT_TRUE(dlg.Button(id)->isEnabled()) << id;
  const char* captions[] = {"修改KEY名称", "修改PIN码", "查看数字证书", "重置/清空", "安全须知"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dlg.Button(app::kButtonRename + i)->text(), QString::fromUtf8(captions[i]));
}

}  // namespace
}  // namespace qx::test
