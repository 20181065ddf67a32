#include "app/reset_dlg.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <system_error>

#include "app/text_wrap.h"
#include "app/dialog_keys.h"
#include "app/msg_dialogs.h"
#include "app/qt_ui.h"
#include "keys/ui.h"
#include "filecrypt/file_crypt.h"
#include "filecrypt/reset_runner.h"
#include "filecrypt/reset_script.h"
#include "support/trace.h"

namespace qx::app {

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent) : QWidget(parent) {
  const QPalette p = palette();
  bar_ = p.color(QPalette::Highlight);
  background_ = p.color(QPalette::Base);
  textOverBackground_ = p.color(QPalette::Highlight);
  textOverBar_ = p.color(QPalette::Base);
}

void CTextProgressCtrl::SetRange(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
  lastWidth_ = -1;
  update();
}

void CTextProgressCtrl::SetPos(int pos) {
  pos_ = pos;
  if (upper_ <= lower_) return;
  const int w = static_cast<int>(static_cast<double>(pos_ - lower_) / (upper_ - lower_) * width());
  if (w != lastWidth_) {
    lastWidth_ = w;
    repaint();
  }
}

void CTextProgressCtrl::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  update();
}

QString CTextProgressCtrl::ShownText() const {
  if (!text_.isEmpty()) return text_;
  if (upper_ <= lower_) return {};
  const double f = static_cast<double>(pos_ - lower_) / (upper_ - lower_);
  return QStringLiteral("%1%").arg(static_cast<int>(f * 100));
}

void CTextProgressCtrl::resizeEvent(QResizeEvent* e) {
  lastWidth_ = -1;
  QWidget::resizeEvent(e);
}

void CTextProgressCtrl::paintEvent(QPaintEvent*) {
  if (upper_ <= lower_) return;
  QPainter p(this);
  const QRect r = rect();
  const double f = static_cast<double>(pos_ - lower_) / (upper_ - lower_);
  const int barWidth = static_cast<int>(r.width() * f);
  const QRect barPart(r.left(), r.top(), barWidth, r.height());
  const QRect rest(r.left() + barWidth, r.top(), r.width() - barWidth, r.height());
  p.fillRect(barPart, bar_);
  p.fillRect(rest, background_);
  if (!showText_) return;
  const QString text = ShownText();
  p.setClipRect(barPart);
  p.setPen(textOverBar_);
  p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text);
  p.setClipRect(rest);
  p.setPen(textOverBackground_);
  p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text);
}

CResetUKeyDlg::CResetUKeyDlg(std::shared_ptr<CKeyContext> ctx, QWidget* parent, std::string scriptPath)
    : QDialog(parent), ctx_(std::move(ctx)), scriptPath_(scriptPath.empty() ? ResetScriptPath() : std::move(scriptPath)) {
  setObjectName(QStringLiteral("reset_dialog"));
  setWindowTitle(tr("重置/清空"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setFixedSize(380, 118);
  auto* icon = new QLabel(this);
  icon->setPixmap(QPixmap(QStringLiteral(":/art/warning.png")));
  icon->setGeometry(12, 12, 32, 32);
  auto* text = new QLabel(
      KeepWordsWhole(tr("重置会将USB Key内的证书信息全部删除，您将无法正常使用网银。如果您确定重置，请在完成后前往柜面办理证书恢复。")),
      this);
  text->setWordWrap(true);
  text->setGeometry(54, 8, 316, 64);
  start_ = new QPushButton(tr("初始化"), this);
  start_->setGeometry(12, 82, 80, 26);
  start_->setAutoDefault(false);
  progress_ = new CTextProgressCtrl(this);
  progress_->setGeometry(102, 84, 266, 22);
  progress_->SetBackgroundColour(QColor(187, 225, 241));
  progress_->SetBarColour(QColor(150, 194, 241));
  progress_->SetStep(5);
  connect(start_, &QPushButton::clicked, this, &CResetUKeyDlg::OnStart);
}

CResetUKeyDlg::~CResetUKeyDlg() {
  // A reset still under way waits for, or holds, the key's card mutex: the window thread does not
  // wait for it. The thread keeps what it uses; what it posts finds the dialog gone and does nothing.
  if (!worker_.joinable()) return;
  if (running_->load())
    worker_.detach();
  else
    worker_.join();
}

void CResetUKeyDlg::OnStart() {
  if (running_->load()) return;
  if (!ShowMsg(this, tr("提示"), tr("重置USB Key将删除现有证书，是否继续？"), kLayoutYesNo))
    return;
  std::vector<std::u16string> lines;
  QXFileCrypt crypt;
  if (!LoadResetScript(crypt, scriptPath_, lines)) {
    TraceLine(kTraceError, "reset script %s not readable", scriptPath_.c_str());
    return;
  }
  if (worker_.joinable()) worker_.join();
  start_->setEnabled(false);
  running_->store(true);
  // The thread keeps the key context and its running flag; it reaches the dialog and its bar only
  // through calls posted to the application, which look for the dialog on the window thread, so the
  // dialog may go first (the thread never touches the dialog, not even to post to it).
  const QPointer<CResetUKeyDlg> self(this);
  try {
    worker_ = std::thread([self, running = running_, ctx = ctx_, lines = std::move(lines)]() mutable {
      const ResetOutcome out =
          AuthenticateAndResetKey(*ctx->UKey(), ctx->CardMutex(), lines, [self](size_t i, size_t n) {
            PostToMainThread([self, i, n] {
              if (!self) return;
              self->progress_->SetRange(0, static_cast<int>(n));
              self->progress_->SetPos(static_cast<int>(i));
            });
          });
      // Let go before the result is posted: a key pulled meanwhile is torn down here, not while the
      // window joins this thread.
      ctx.reset();
      const bool ok = out.status == kOk;
      PostToMainThread([self, ok] {
        if (self) self->OnResult(ok);
      });
      // Last: once it reads false, everything this thread posts is queued.
      running->store(false);
    });
  } catch (const std::system_error&) {
    // No thread: the customer may try again.
    running_->store(false);
    start_->setEnabled(true);
  }
}

void CResetUKeyDlg::OnResult(bool ok) {
  if (worker_.joinable()) worker_.join();
  if (ok) {
    progress_->SetPos(progress_->Upper());
    ShowMsg(this, tr("提示"), tr("初始化成功，请重新拔插USB KEY"), kLayoutOneButton);
    emit ResetEnded();
    accept();
  } else {
    start_->setEnabled(true);
    ShowMsg(this, tr("提示"), tr("初始化失败"), kLayoutOneButton);
    emit ResetEnded();
    reject();
  }
}

void CResetUKeyDlg::TakeAnswer(const Answer& a) {
  if (a.button == Button::kCancel) {
    reject();
    return;
  }
  QEventLoop wait;
  connect(this, &CResetUKeyDlg::ResetEnded, &wait, &QEventLoop::quit);
  start_->click();
  if (running_->load() || worker_.joinable()) wait.exec();
}

void CResetUKeyDlg::keyPressEvent(QKeyEvent* e) {
  if (IsInertKey(e, true)) return;
  QDialog::keyPressEvent(e);
}

void CResetUKeyDlg::closeEvent(QCloseEvent* e) {
  // While the key is being reset the dialog stays: the result is shown when the thread ends.
  if (running_->load() || worker_.joinable()) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

void CResetUKeyDlg::reject() {
  if (running_->load() || worker_.joinable()) return;
  QDialog::reject();
}

}  // namespace qx::app
