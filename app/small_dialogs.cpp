#include "app/small_dialogs.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/text_wrap.h"
#include "app/dialog_keys.h"
#include "app/msg_dialogs.h"

namespace qx::app {

QXUKeyNameDlg::QXUKeyNameDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("name_dialog"));
  setWindowTitle(tr("修改KEY名称"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setFixedSize(334, 100);
  auto* label = new QLabel(tr("请输入KEY名称："), this);
  label->setGeometry(14, 16, 110, 24);
  edit_ = new QLineEdit(this);
  edit_->setGeometry(124, 16, 196, 24);
  edit_->setMaxLength(kKeyNameMaxChars);
  ok_ = new QPushButton(tr("确认"), this);
  ok_->setGeometry(150, 62, 80, 26);
  ok_->setAutoDefault(false);
  cancel_ = new QPushButton(tr("取消"), this);
  cancel_->setGeometry(240, 62, 80, 26);
  cancel_->setAutoDefault(false);
  connect(ok_, &QPushButton::clicked, this, &QXUKeyNameDlg::OnConfirm);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void QXUKeyNameDlg::OnConfirm() {
  const QString text = edit_->text();
  if (text.isEmpty()) {
    WarningBox(this, tr("KEY名称不能为空"));
    return;
  }
  name_ = text;  // blanks only are a name too
  accept();
}

void QXUKeyNameDlg::TakeAnswer(const Answer& a) {
  if (a.text) {
    // Typed as a customer types: the field refuses what is beyond its limit.
    edit_->clear();
    edit_->insert(*a.text);
  }
  (a.button == Button::kOk ? ok_ : cancel_)->click();
}

void QXUKeyNameDlg::keyPressEvent(QKeyEvent* e) {
  // A name is only taken with the button; Enter and Escape do nothing.
  if (IsInertKey(e, true)) return;
  QDialog::keyPressEvent(e);
}

QString NoticeText(const QString& bankUrl) {
  // Without an address the sentence that names it would be left with nothing to name.
  const QString address = bankUrl.trimmed();
  QString text = QXUKeyNoticeDlg::tr("1、认清网站。");
  if (!address.isEmpty()) text += QXUKeyNoticeDlg::tr("访问泰沃银行网站时，请认准网址%1，避免误入假冒网站。").arg(address);
  const QString points[] = {
      QXUKeyNoticeDlg::tr("2、妥善保管。为了更安全地使用网上银行，请妥善保管好您的USB KEY，不要随意交给他人使用。"
                          "同时妥善设置您的PIN码，并需定期更换。"),
      QXUKeyNoticeDlg::tr("3、用毕拔出。完成网上银行交易后，请您及时将USB KEY从计算机上拔出。"),
      QXUKeyNoticeDlg::tr("4、定期杀毒。建议您安装杀毒软件和病毒防火墙并及时升级，定期查杀电脑病毒，保证计算机安全。"),
  };
  for (const QString& point : points) text += QStringLiteral("\n\n") + point;
  return text;
}

QXUKeyNoticeDlg::QXUKeyNoticeDlg(const QString& bankUrl, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("notice_dialog"));
  setWindowTitle(tr("安全须知"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setFixedSize(420, 300);
  text_ = NoticeText(bankUrl);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(KeepWordsWhole(tr("关于正确使用USB KEY的安全须知")), this);
  QFont f = heading->font();
  f.setBold(true);
  heading->setFont(f);
  heading->setAlignment(Qt::AlignHCenter);
  layout->addWidget(heading);
  auto* body = new QLabel(KeepWordsWhole(text_), this);
  body->setWordWrap(true);
  body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(body, 1);
  auto* ok = new QPushButton(tr("确定"), this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  row->addStretch();
  layout->addLayout(row);
}

void QXUKeyNoticeDlg::TakeAnswer(const Answer& a) {
  if (a.button == Button::kOk)
    accept();
  else
    reject();
}

void QXUKeyNoticeDlg::keyPressEvent(QKeyEvent* e) {
  if (IsInertKey(e, false)) return;
  QDialog::keyPressEvent(e);
}

}  // namespace qx::app
