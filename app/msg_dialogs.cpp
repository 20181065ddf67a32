#include "app/msg_dialogs.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include "app/text_wrap.h"
#include "app/dialog_keys.h"
#include "keys/ui.h"

namespace qx::app {

CMsgDlgBase::CMsgDlgBase(QWidget* parent, QSize size, QRect firstButton, QRect secondButton) : QDialog(parent) {
  setFixedSize(size);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  first_ = new QPushButton(tr("确定"), this);
  first_->setGeometry(firstButton);
  first_->setDefault(true);
  first_->setAutoDefault(true);
  second_ = new QPushButton(tr("取消"), this);
  second_->setGeometry(secondButton);
  second_->setAutoDefault(false);
  connect(first_, &QPushButton::clicked, this, &QDialog::accept);
  connect(second_, &QPushButton::clicked, this, &QDialog::reject);
}

void CMsgDlgBase::SetMessageContent(const QString& title, const QString& message, int layout) {
  title_ = title;
  message_ = message;
  layout_ = layout;
  setWindowTitle(title_);
  ShowText();
}

void CMsgDlgBase::ApplyLayout(bool yesNoAllowed) {
  const int centre = width() / 2;
  const QRect a = first_->geometry();
  if (layout_ == kLayoutOneButton) {
    first_->setGeometry(centre - a.width() / 2, a.top(), a.width(), a.height());
    second_->hide();
  } else if (layout_ == kLayoutTwoButtons || (layout_ == kLayoutYesNo && yesNoAllowed)) {
    first_->setGeometry(centre - 10 - a.width(), a.top(), a.width(), a.height());
    second_->setGeometry(centre + 10, a.top(), a.width(), a.height());
    second_->show();
    if (layout_ == kLayoutYesNo) {
      first_->setText(tr("是"));
      second_->setText(tr("否"));
    }
  }
}

void CMsgDlgBase::TakeAnswer(const Answer& a) {
  QPushButton* b = a.button == Button::kOk ? first_ : second_;
  if (b->isVisible())
    b->click();
  else
    reject();  // the title bar's close button
}

void CMsgDlgBase::keyPressEvent(QKeyEvent* e) {
  if (IsInertKey(e, false)) return;
  QDialog::keyPressEvent(e);
}

CShowMsgDlg::CShowMsgDlg(QWidget* parent)
    : CMsgDlgBase(parent, QSize(372, 120), QRect(200, 84, 75, 24), QRect(285, 84, 75, 24)) {
  setObjectName(QStringLiteral("show_msg_dialog"));
  setWindowTitle(tr("提示"));
  text_ = new QLabel(this);
  text_->setGeometry(14, 12, 344, 60);
  text_->setWordWrap(true);
}

void CShowMsgDlg::ShowText() { text_->setText(KeepWordsWhole(message_)); }

void CShowMsgDlg::showEvent(QShowEvent* e) {
  ApplyLayout(true);
  QDialog::showEvent(e);
}

CShowInfoDlg::CShowInfoDlg(QWidget* parent)
    : CMsgDlgBase(parent, QSize(370, 118), QRect(200, 84, 75, 24), QRect(285, 84, 75, 24)) {
  setObjectName(QStringLiteral("show_info_dialog"));
  auto* icon = new QLabel(this);
  icon->setPixmap(QPixmap(QStringLiteral(":/art/warning.png")));
  icon->setGeometry(14, 14, 32, 32);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setFrameShape(QFrame::NoFrame);
  text_->setGeometry(56, 10, 302, 66);
  first_->setText(tr("确认"));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

void CShowInfoDlg::ShowText() { text_->setPlainText(KeepWordsWhole(message_)); }

void CShowInfoDlg::showEvent(QShowEvent* e) {
  ApplyLayout(false);
  // In front of everything, centred on the primary screen, whichever thread asked for it.
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    QRect g = s->geometry();
    move(g.x() + g.width() / 2 - width() / 2, g.y() + g.height() / 2 - height() / 2);
  }
  QDialog::showEvent(e);
  raise();
  activateWindow();
}

CMessageBox::CMessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon)
    : QMessageBox(icon, tr("提示"), text, QMessageBox::Ok, parent) {
  setObjectName(icon == QMessageBox::Information ? QStringLiteral("information_box") : QStringLiteral("warning_box"));
}

void CMessageBox::TakeAnswer(const Answer&) { done(QMessageBox::Ok); }

void WarningBox(QWidget* parent, const QString& text) {
  CMessageBox box(parent, text, QMessageBox::Warning);
  RunDialog(box);
}

void InformationBox(QWidget* parent, const QString& text) {
  CMessageBox box(parent, text, QMessageBox::Information);
  RunDialog(box);
}

bool ShowMsg(QWidget* parent, const QString& title, const QString& message, int layout) {
  CShowMsgDlg dlg(parent);
  dlg.SetMessageContent(title, message, layout);
  return RunDialog(dlg) == QDialog::Accepted;
}

bool ShowInfo(const QString& title, const QString& message, int layout) {
  CShowInfoDlg dlg;
  dlg.SetMessageContent(title, message, layout);
  return RunDialog(dlg) == QDialog::Accepted;
}

}  // namespace qx::app
