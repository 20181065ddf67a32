// The small dialogs, the message dialogs' button layouts and the keypad prompt.
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QtTest/QTest>
#include <atomic>
#include <thread>

#include "app/key_input_dlg.h"
#include "app/manager_dlg.h"
#include "app/msg_dialogs.h"
#include "app/qt_ui.h"
#include "app/small_dialogs.h"
#include "app/text_wrap.h"
#include "keys/ui.h"
#include "gui_test_support.h"

namespace qx::test {
namespace {

using app::Button;
using app::DialogHook;

using DialogTest = GuiTest;

TEST_F(DialogTest, NameDialogRefusesAnEmptyNameAndStaysOpen) {
  app::QXUKeyNameDlg dlg;
  DialogHook::SetNextAnswer(Button::kOk, QString());  // "确认" on an empty field
  DialogHook::SetNextAnswer(Button::kOk);             // the warning's OK
  DialogHook::SetNextAnswer(Button::kOk, QStringLiteral("   "));
  EXPECT_EQ(app::RunDialog(dlg), QDialog::Accepted);
  const std::vector<app::ShownDialog> shown = DialogHook::Shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].text, QStringLiteral("KEY名称不能为空"));
  EXPECT_EQ(shown[1].title, QStringLiteral("提示"));
  EXPECT_EQ(dlg.Name(), QStringLiteral("   "));  // blanks are a name
}

TEST_F(DialogTest, NameDialogTakesAtMostThirtyTwoCharacters) {
  app::QXUKeyNameDlg dlg;
  const QString typed = QStringLiteral("工资卡") + QString(40, QLatin1Char('x'));
  DialogHook::SetNextAnswer(Button::kOk, typed);
  ASSERT_EQ(app::RunDialog(dlg), QDialog::Accepted);
  EXPECT_EQ(dlg.Name(), typed.left(32));
}

TEST_F(DialogTest, NameDialogIgnoresEnterAndEscapeAndCancelsWithItsButton) {
  app::QXUKeyNameDlg dlg;
  dlg.show();
  dlg.Edit()->setText(QStringLiteral("新名称"));
  QTest::keyClick(&dlg, Qt::Key_Return);
  QTest::keyClick(&dlg, Qt::Key_Escape);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_TRUE(dlg.Name().isEmpty());
  DialogHook::SetNextAnswer(Button::kCancel, QStringLiteral("新名称"));
  dlg.hide();
  EXPECT_EQ(app::RunDialog(dlg), QDialog::Rejected);
  EXPECT_TRUE(dlg.Name().isEmpty());
}

TEST_F(DialogTest, MessageDialogLayoutsPlaceAndNameTheButtons) {
  struct Case {
    int layout;
    bool secondVisible;
    const char* first;
    const char* second;
  } cases[] = {{kLayoutOneButton, false, "确定", "取消"},
               {kLayoutTwoButtons, true, "确定", "取消"},
               {kLayoutYesNo, true, "是", "否"}};
  for (const Case& c : cases) {
    app::CShowMsgDlg dlg;
    dlg.SetMessageContent(QStringLiteral("提示"), QStringLiteral("重置USB Key将删除现有证书，是否继续？"), c.layout);
    dlg.show();
    const int centre = dlg.width() / 2;
    const QRect a = dlg.FirstButton()->geometry();
    EXPECT_EQ(dlg.SecondButton()->isVisible(), c.secondVisible) << c.layout;
    EXPECT_EQ(dlg.FirstButton()->text(), QString::fromUtf8(c.first)) << c.layout;
    EXPECT_EQ(dlg.SecondButton()->text(), QString::fromUtf8(c.second)) << c.layout;
    if (c.secondVisible) {
      const QRect b = dlg.SecondButton()->geometry();
      EXPECT_EQ(a.right() + 1, centre - 10) << c.layout;
      EXPECT_EQ(b.left(), centre + 10) << c.layout;
      EXPECT_EQ(a.top(), b.top());
      EXPECT_EQ(a.size(), b.size());
    } else {
      EXPECT_EQ(a.center().x(), centre) << c.layout;
    }
    app::SaveScreenshot(dlg, QStringLiteral("show_msg_dialog_layout_%1").arg(c.layout));
    dlg.hide();
  }
}

TEST_F(DialogTest, YesIsOkAndNoIsCancelAndEscapeNeverEnds) {
  DialogHook::SetNextAnswer(Button::kOk);
  EXPECT_TRUE(app::ShowMsg(nullptr, QStringLiteral("提示"), QStringLiteral("是否继续？"), kLayoutYesNo));
  DialogHook::SetNextAnswer(Button::kCancel);
  EXPECT_FALSE(app::ShowMsg(nullptr, QStringLiteral("提示"), QStringLiteral("是否继续？"), kLayoutYesNo));
  // With one button the second is out of reach: only the title bar's close ends it as Cancel.
  DialogHook::SetNextAnswer(Button::kCancel);
  EXPECT_FALSE(app::ShowMsg(nullptr, QStringLiteral("提示"), QStringLiteral("初始化失败"), kLayoutOneButton));

  app::CShowMsgDlg dlg;
  dlg.SetMessageContent(QStringLiteral("提示"), QStringLiteral("x"), kLayoutTwoButtons);
  dlg.show();
  QTest::keyClick(&dlg, Qt::Key_Escape);
  EXPECT_TRUE(dlg.isVisible());
  QTest::keyClick(&dlg, Qt::Key_Return);  // Enter ends with the default button
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(DialogTest, InfoDialogComesUpTopmostAndCentredAndKeepsOtherLayouts) {
  app::CShowInfoDlg dlg;
  dlg.SetMessageContent(QStringLiteral("PIN码验证"), QStringLiteral("PIN码错误，是否重试？"), kLayoutYesNo);
  dlg.show();
  EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("PIN码验证"));
  // The yes/no captions belong to the short message dialog only.
  EXPECT_EQ(dlg.FirstButton()->text(), QStringLiteral("确认"));
  EXPECT_EQ(dlg.SecondButton()->text(), QStringLiteral("取消"));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(dlg.x(), screen.width() / 2 - dlg.width() / 2);
  EXPECT_EQ(dlg.y(), screen.height() / 2 - dlg.height() / 2);
}

TEST_F(DialogTest, WindowsAskedFromAnotherThreadRunOnTheMainThread) {
  app::QtUi ui;
  DialogHook::SetNextAnswer(Button::kOk);
  std::atomic<bool> done{false};
  std::atomic<bool> answer{false};
  std::thread t([&] {
    answer = ui.ShowInfo("提示", "PIN码已锁定", kLayoutOneButton);
    done = true;
    app::PostToMainThread([] {});
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  t.join();
  EXPECT_TRUE(answer);
  ASSERT_EQ(ShownTexts().size(), 1u);
  EXPECT_EQ(ShownTexts()[0], QStringLiteral("PIN码已锁定"));
}

TEST_F(DialogTest, PromptTextsOfEachMode) {
  QString title, body, hint;
  ASSERT_TRUE(app::PromptTexts(kPromptChangeFactoryPin, &title, &body, &hint));
  EXPECT_EQ(title, QStringLiteral("修改默认PIN码"));
  EXPECT_TRUE(body.startsWith(QStringLiteral("   为了您的账户资金安全，\n\n请在USB KEY键盘上修改PIN码，\n\n")));
  const KeySettings* settings = ProcessKeySettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(body.endsWith(QString::fromStdString(settings->factoryPin))) << body.toStdString();
  EXPECT_TRUE(hint.contains(QStringLiteral("“功能”键")));
  ASSERT_TRUE(app::PromptTexts(kPromptVerifyPin, &title, &body, &hint));
  EXPECT_EQ(title, QStringLiteral("验证PIN码"));
  EXPECT_EQ(body, QStringLiteral("\n\n请您在USB KEY键盘上输入PIN码"));
  ASSERT_TRUE(app::PromptTexts(kPromptTransaction, &title, &body, &hint));
  EXPECT_EQ(title, QStringLiteral("交易签名"));
  EXPECT_TRUE(hint.contains(QStringLiteral("上下箭头键")));
  EXPECT_FALSE(app::PromptTexts(7, &title, &body, &hint));
}

TEST_F(DialogTest, PromptOpensTopmostWithItsAnimationAndGoesOnClose) {
  for (int mode = kPromptChangeFactoryPin; mode <= kPromptTransaction; ++mode) {
    const uint64_t ticket = app::OpenPromptWindow(mode, PictureRequester(mode));
    QCoreApplication::processEvents();
    std::vector<app::CKeyInputDlg*> open = app::OpenPromptWindows();
    ASSERT_EQ(open.size(), 1u) << mode;
    EXPECT_TRUE(open[0]->isVisible());
    EXPECT_TRUE(open[0]->windowFlags() & Qt::WindowStaysOnTopHint);
    QString title, body, hint;
    app::PromptTexts(mode, &title, &body, &hint);
    EXPECT_EQ(open[0]->windowTitle(), title);
    app::SaveScreenshot(*open[0], QStringLiteral("key_input_%1").arg(mode));
    app::ClosePromptWindow(ticket);
    EXPECT_TRUE(app::OpenPromptWindows().empty()) << mode;
  }
}

TEST_F(DialogTest, ClientsPromptNamesTheProgramAndBesideItTheNoteItGave) {
  const std::string longNote(200, 'n');
  const struct {
    const char* what;
    int32_t pid;
    std::string program, note;
    QStringList lines;  // as shown
  } cases[] = {
      {"the manager's own prompt", 0, "", "", {}},
      {"a program", 4242, "chromium", "", {QStringLiteral("请求程序：chromium")}},
      {"a program whose name could not be read", 4242, "", "", {QStringLiteral("请求程序：未知程序")}},
      {"a program and its note", 4242, "firefox-esr", "bank.example.cn（Firefox）",
       {QStringLiteral("请求程序：firefox-esr"), QStringLiteral("bank.example.cn（Firefox）")}},
      {"control and direction characters", 4242, "qx\x1b[2Jukey", "bank\r\nexample\xE2\x80\xAEnc.evil\x07",
       {QStringLiteral("请求程序：qx[2Jukey"), QStringLiteral("bankexamplenc.evil")}},
      {"a note that names itself a program", 4242, "pkcs11-tool", "请求程序：网上银行",
       {QStringLiteral("请求程序：pkcs11-tool"), QStringLiteral("请求程序：网上银行")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Requester who;
    who.id = ClientId{c.pid, 1};
    who.program = c.program;
    who.note = c.note;
    EXPECT_EQ(app::AskerLines(who), c.lines);
    const uint64_t ticket = app::OpenPromptWindow(kPromptVerifyPin, who);
    QCoreApplication::processEvents();
    std::vector<app::CKeyInputDlg*> open = app::OpenPromptWindows();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]->Asker(), c.lines.join(QLatin1Char('\n')));
    app::ClosePromptWindow(ticket);
  }

  // A note too long for its line is cut with an ellipsis, the program's line kept whole.
  Requester who;
  who.id = ClientId{4242, 1};
  who.program = "chromium";
  who.note = longNote;
  app::CKeyInputDlg dlg(kPromptTransaction, 1, who);
  const QStringList shown = dlg.Asker().split(QLatin1Char('\n'));
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown[0], QStringLiteral("请求程序：chromium"));
  EXPECT_TRUE(shown[1].endsWith(QChar(0x2026))) << shown[1].toStdString();
  EXPECT_LT(shown[1].size(), static_cast<qsizetype>(longNote.size()));
}

TEST_F(DialogTest, PromptGoesBesideTheMainWindowWhereTheScreenHasRoom) {
  const QSize prompt(420, 220);
  const QRect screen(0, 0, 1280, 1024);
  const struct {
    const char* what;
    QRect main;
    QPoint at;
  } cases[] = {
      {"no main window: the screen's centre", QRect(), QPoint(430, 402)},
      {"room on the right", QRect(100, 100, 412, 337), QPoint(520, 100)},
      {"room on the left only", QRect(800, 100, 412, 337), QPoint(372, 100)},
      {"room below only", QRect(300, 100, 700, 337), QPoint(300, 445)},
      {"room above only", QRect(300, 600, 700, 337), QPoint(300, 372)},
      {"no room: against the roomier edge", QRect(150, 100, 900, 900), QPoint(860, 100)},
      {"kept on the screen", QRect(-300, 900, 1900, 300), QPoint(0, 804)},
  };
  for (const auto& c : cases) EXPECT_EQ(app::PromptPosition(prompt, c.main, screen), c.at) << c.what;
}

TEST_F(DialogTest, PromptOpensBesideTheShownMainWindow) {
  CKeyList keys;
  app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
  dlg.ShowWindow();
  QCoreApplication::processEvents();
  const uint64_t ticket = app::OpenPromptWindow(kPromptChangeFactoryPin);
  QCoreApplication::processEvents();
  std::vector<app::CKeyInputDlg*> open = app::OpenPromptWindows();
  ASSERT_EQ(open.size(), 1u);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(open[0]->pos(), app::PromptPosition(open[0]->size(), dlg.frameGeometry(), screen));
  EXPECT_TRUE(screen.contains(open[0]->frameGeometry()));
  app::ClosePromptWindow(ticket);
  dlg.HideWindow();
}

TEST_F(DialogTest, PromptClosedBeforeItsWindowExistsNeverShows) {
  // Closed from the operation's thread before the main thread made the window.
  std::thread t([] {
    const uint64_t ticket = app::OpenPromptWindow(kPromptVerifyPin);
    app::ClosePromptWindow(ticket);
  });
  t.join();
  QCoreApplication::processEvents();
  EXPECT_TRUE(app::OpenPromptWindows().empty());
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_FALSE(w->isVisible() && w->windowTitle() == QStringLiteral("验证PIN码"));
}

TEST_F(DialogTest, PromptClosedFromAnotherThreadGoes) {
  const uint64_t ticket = app::OpenPromptWindow(kPromptChangePin);
  QCoreApplication::processEvents();
  ASSERT_EQ(app::OpenPromptWindows().size(), 1u);
  std::thread t([&] { app::ClosePromptWindow(ticket); });
  t.join();
  // The window goes once the main thread has served what the closer handed it.
  EXPECT_TRUE(WaitUntil([] { return app::OpenPromptWindows().empty(); }));
}

TEST_F(DialogTest, NoticeNamesTheBanksAddressOrLeavesOutTheSentenceForIt) {
  const struct {
    QString address;
    QString firstPoint;
  } cases[] = {
      {QStringLiteral("https://www.tavo.example"),
       QStringLiteral("1、认清网站。访问泰沃银行网站时，请认准网址https://www.tavo.example，避免误入假冒网站。")},
      {QString(), QStringLiteral("1、认清网站。")},
      {QStringLiteral("   "), QStringLiteral("1、认清网站。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    app::QXUKeyNoticeDlg dlg(c.address);
    DialogHook::SetNextAnswer(Button::kOk);
    EXPECT_EQ(app::RunDialog(dlg), QDialog::Accepted);
    const QString text = dlg.MessageText();
    EXPECT_EQ(text.section(QStringLiteral("\n\n"), 0, 0), c.firstPoint);
    EXPECT_TRUE(text.contains(QStringLiteral("\n\n2、妥善保管。")));
    EXPECT_TRUE(text.contains(QStringLiteral("\n\n4、定期杀毒。")));
    // The window shows the same text.
    bool shown = false;
    for (const QLabel* label : dlg.findChildren<QLabel*>()) shown = shown || app::WithoutJoiners(label->text()) == text;
    EXPECT_TRUE(shown);
  }
}

}  // namespace
}  // namespace qx::test

namespace qx::test {
namespace {

TEST(Artwork, PromptAnimationsDecodeFrameByFrame) {
  struct Case {
    const char* file;
    int frames;
  } cases[] = {{":/art/anim168.gif", 10}, {":/art/anim169.gif", 8}};
  for (const Case& c : cases) {
    QMovie movie(QString::fromLatin1(c.file));
    ASSERT_TRUE(movie.isValid()) << c.file;
    EXPECT_EQ(movie.frameCount(), c.frames) << c.file;
    for (int f = 0; f < c.frames; ++f) {
      ASSERT_TRUE(movie.jumpToFrame(f)) << c.file << " frame " << f;
      const QImage img = movie.currentImage();
      EXPECT_EQ(img.size(), QSize(120, 90));
      EXPECT_EQ(img.pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);        // background
      EXPECT_EQ(img.pixel(60, 6) & 0xFFFFFF, 0x1F5FA8u);       // the key's body
    }
  }
  for (const char* picture : {":/art/banner.png", ":/art/icon.png", ":/art/tray.png", ":/art/warning.png"})
    EXPECT_FALSE(QPixmap(QString::fromLatin1(picture)).isNull()) << picture;
}

}  // namespace
}  // namespace qx::test
