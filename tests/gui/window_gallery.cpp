#include "window_gallery.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeWidget>

#include "app/cert_view_dlg.h"
#include "app/key_input_dlg.h"
#include "app/manager_dlg.h"
#include "app/msg_dialogs.h"
#include "app/reset_dlg.h"
#include "app/small_dialogs.h"
#include "app/translations.h"
#include "keys/change_pin_thread.h"
#include "presence/key_presence.h"
#include "tests/paths/test_paths.h"

namespace qx::test {

WindowGallery::WindowGallery() { ctx_ = AddKeyAside(keys_, env_.path()); }

WindowGallery::~WindowGallery() = default;

void WindowGallery::ForEach(const std::function<void(const QString& name, QWidget& window)>& look) {
  const auto shown = [&](const QString& name, QWidget& w) {
    w.show();
    QCoreApplication::processEvents();
    look(name, w);
    w.hide();
  };
  {
    ManagerSettings settings;
    settings.version = "2.0.1";
    app::QXUKeyManagerDlg dlg(keys_, settings);
    dlg.setWindowTitle(app::ManagerTitle(settings));
    dlg.RebuildKeyTree();
    shown(QStringLiteral("manager_dialog"), dlg);
  }
  {
    app::QXUKeyNameDlg dlg;
    shown(QStringLiteral("name_dialog"), dlg);
  }
  {
    app::QXUKeyNoticeDlg dlg(QStringLiteral("https://www.tavo-bank.example/ebank/"));
    shown(QStringLiteral("notice_dialog"), dlg);
  }
  {
    app::CResetUKeyDlg dlg(ctx_);
    shown(QStringLiteral("reset_dialog"), dlg);
  }
  {
    const std::vector<CachedCertificate> certs = Aside([&] { return CachedCertificates(*ctx_, false); });
    for (const CachedCertificate& c : certs) {
      if (c.der.empty()) continue;
      app::CCertViewDlg dlg(app::DescribeCertificate(c.der.data(), static_cast<uint32_t>(c.der.size())));
      shown(QStringLiteral("cert_view_dialog"), dlg);
      break;
    }
  }
  // The messages as the key operations and the windows send them.
  const struct {
    const char* name;
    bool info;
    std::string title, text;
    int layout;
  } messages[] = {
      {"show_msg_dialog_layout_4", false, "", "", kLayoutYesNo},
      {"show_msg_dialog_pin_changed", false, "提示", ChangePinMessage(kOk, 0), kLayoutOneButton},
      {"show_msg_dialog_last_try", false, "提示", ChangePinMessage(kScardInvalidChv, 1), kLayoutOneButton},
      {"show_info_dialog_retry", true, "提示", "您的PIN码输入有误，还有5次机会，\r\n请核对后重新输入", kLayoutTwoButtons},
      {"show_info_dialog_locked", true, "提示", "您的PIN码输入错误次数已超限，USB KEY被锁定，\r\n请联系发卡行", kLayoutOneButton},
  };
  for (const auto& m : messages) {
    QString title = app::KeyOperationText(m.title), text = app::KeyOperationText(m.text);
    if (m.layout == kLayoutYesNo) {
      // The reset's own question.
      title = app::CResetUKeyDlg::tr("提示");
      text = app::CResetUKeyDlg::tr("重置USB Key将删除现有证书，是否继续？");
    }
    if (m.info) {
      app::CShowInfoDlg dlg;
      dlg.SetMessageContent(title, text, m.layout);
      shown(QString::fromLatin1(m.name), dlg);
    } else {
      app::CShowMsgDlg dlg;
      dlg.SetMessageContent(title, text, m.layout);
      shown(QString::fromLatin1(m.name), dlg);
    }
  }
  {
    app::CMessageBox box(nullptr, app::QXUKeyNameDlg::tr("KEY名称不能为空"), QMessageBox::Warning);
    shown(QStringLiteral("warning_box"), box);
  }
  for (int mode = kPromptChangeFactoryPin; mode <= kPromptTransaction; ++mode) {
    app::CKeyInputDlg dlg(mode, mode == kPromptTransaction ? 1 : 0, PictureRequester(mode));
    shown(QStringLiteral("key_input_%1").arg(mode), dlg);
  }
}

ScopedTranslation::ScopedTranslation(Language language) {
  loaded_ = translator_.load(language == kEnglish ? QString::fromStdString(qxtest::BinPath("/qxukey_en.qm"))
                                                  : app::QtChineseTranslationPath());
  if (loaded_) QCoreApplication::installTranslator(&translator_);
}

ScopedTranslation::~ScopedTranslation() {
  if (loaded_) QCoreApplication::removeTranslator(&translator_);
}

std::vector<QString> ShownTexts(QWidget& window) {
  std::vector<QString> texts = {window.windowTitle()};
  for (QLabel* l : window.findChildren<QLabel*>()) texts.push_back(l->text());
  for (QAbstractButton* b : window.findChildren<QAbstractButton*>())
    if (b->isVisible()) texts.push_back(b->text());
  for (QPlainTextEdit* e : window.findChildren<QPlainTextEdit*>()) texts.push_back(e->toPlainText());
  for (QTabWidget* t : window.findChildren<QTabWidget*>())
    for (int i = 0; i < t->count(); ++i) texts.push_back(t->tabText(i));
  for (QTreeWidget* t : window.findChildren<QTreeWidget*>()) {
    if (QTreeWidgetItem* h = t->headerItem(); h != nullptr && !t->isHeaderHidden())
      for (int c = 0; c < h->columnCount(); ++c) texts.push_back(h->text(c));
    for (QTreeWidgetItemIterator it(t); *it; ++it)
      for (int c = 0; c < (*it)->columnCount(); ++c) texts.push_back((*it)->text(c));
  }
  return texts;
}

bool HasChinese(const QString& text) {
  for (QChar c : text)
    if ((c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) || (c.unicode() >= 0x3000 && c.unicode() <= 0x303F) ||
        (c.unicode() >= 0xFF00 && c.unicode() <= 0xFFEF))
      return true;
  return false;
}

}  // namespace qx::test
