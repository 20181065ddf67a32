#include "app/key_input_dlg.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>
#include <QMovie>
#include <QPointer>
#include <QThread>
#include <map>
#include <mutex>

#include "keys/ui.h"
#include "support/settings.h"

namespace qx::app {
namespace {

QString FromCrLf(const char* s) { return QString::fromUtf8(s).replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

const char kPinHint[] =
    "*输入完成，按下“确认”键\r\n*取消输入，按下“取消“键\r\n*切换大小写字母及数字输入法，请按下“功能”键。";

QString FactoryPinSentence() {
  const KeySettings* s = ProcessKeySettings();
  if (s == nullptr || s->factoryPin.empty()) return QStringLiteral("出厂默认PIN码请见USB KEY随附的说明书。");
  return QStringLiteral("USB KEY出厂默认PIN码为：") + QString::fromStdString(s->factoryPin);
}

}  // namespace

bool PromptTexts(int mode, QString* title, QString* body, QString* hint) {
  switch (mode) {
    case kPromptChangeFactoryPin:
      *title = QStringLiteral("修改默认PIN码");
      *body = FromCrLf("   为了您的账户资金安全，\r\n\r\n请在USB KEY键盘上修改PIN码，\r\n\r\n") + FactoryPinSentence();
      *hint = FromCrLf(kPinHint);
      return true;
    case kPromptChangePin:
      *title = QStringLiteral("修改PIN码");
      *body = FromCrLf("\r\n\r\n请您在USB KEY键盘上修改PIN码");
      *hint = FromCrLf(kPinHint);
      return true;
    case kPromptVerifyPin:
      *title = QStringLiteral("验证PIN码");
      *body = FromCrLf("\r\n\r\n请您在USB KEY键盘上输入PIN码");
      *hint = FromCrLf(kPinHint);
      return true;
    case kPromptTransaction:
      *title = QStringLiteral("交易签名");
      *body = FromCrLf("\r\n\r\n请查看USB KEY屏幕显示内容，确认交易信息");
      *hint = FromCrLf("*确认交易，按下“确认”键\r\n*取消交易，按下“取消“键\r\n*滚动查看交易信息，请按下上下箭头键。");
      return true;
    default:
      return false;
  }
}

CKeyInputDlg::CKeyInputDlg(int mode, int pictureChoice, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("key_input_%1").arg(mode));
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(420, 220);
  picture_ = new QLabel(this);
  picture_->setGeometry(14, 20, 120, 90);
  movie_ = new QMovie(pictureChoice == 1 ? QStringLiteral(":/art/anim169.gif") : QStringLiteral(":/art/anim168.gif"),
                      QByteArray(), this);
  picture_->setMovie(movie_);
  movie_->start();
  body_ = new QLabel(this);
  body_->setGeometry(148, 10, 260, 120);
  body_->setWordWrap(true);
  body_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  hint_ = new QLabel(this);
  hint_->setGeometry(14, 136, 394, 74);
  hint_->setWordWrap(true);
  hint_->setStyleSheet(QStringLiteral("color: #1f5fa8;"));
  QString title, body, hint;
  if (PromptTexts(mode, &title, &body, &hint)) {
    setWindowTitle(title);
    body_->setText(body);
    hint_->setText(hint);
  }
}

QString CKeyInputDlg::Body() const { return body_->text(); }
QString CKeyInputDlg::Hint() const { return hint_->text(); }

namespace {

struct PromptSlot {
  int mode = 0;
  bool closed = false;
  QPointer<CKeyInputDlg> window;
};

struct Registry {
  std::mutex lock;
  std::map<uint64_t, PromptSlot> entries;
  uint64_t next = 1;
};

Registry& Prompts() {
  static Registry r;
  return r;
}

bool OnMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Main thread: makes the window unless the ticket was closed meanwhile.
void MakeWindow(uint64_t ticket) {
  Registry& r = Prompts();
  int mode = 0;
  {
    std::lock_guard g(r.lock);
    auto it = r.entries.find(ticket);
    if (it == r.entries.end() || it->second.closed) return;
    mode = it->second.mode;
  }
  auto* w = new CKeyInputDlg(mode, mode == kPromptTransaction ? 1 : 0);
  w->setAttribute(Qt::WA_DeleteOnClose);
  {
    std::lock_guard g(r.lock);
    auto it = r.entries.find(ticket);
    if (it == r.entries.end() || it->second.closed) {
      delete w;
      return;
    }
    it->second.window = w;
  }
  w->show();
  w->raise();
}

// Main thread: the window goes and the ticket is forgotten.
void DropWindow(uint64_t ticket) {
  Registry& r = Prompts();
  QPointer<CKeyInputDlg> w;
  {
    std::lock_guard g(r.lock);
    auto it = r.entries.find(ticket);
    if (it == r.entries.end()) return;
    w = it->second.window;
    r.entries.erase(it);
  }
  if (w) {
    w->hide();
    w->deleteLater();
  }
}

}  // namespace

uint64_t OpenPromptWindow(int mode) {
  Registry& r = Prompts();
  uint64_t ticket;
  {
    std::lock_guard g(r.lock);
    ticket = r.next++;
    r.entries[ticket].mode = mode;
  }
  QMetaObject::invokeMethod(QCoreApplication::instance(), [ticket] { MakeWindow(ticket); }, Qt::QueuedConnection);
  return ticket;
}

void ClosePromptWindow(uint64_t ticket) {
  Registry& r = Prompts();
  {
    std::lock_guard g(r.lock);
    auto it = r.entries.find(ticket);
    if (it == r.entries.end()) return;
    if (!it->second.window) {
      r.entries.erase(it);  // a window not made yet never will be
      return;
    }
    it->second.closed = true;
  }
  if (OnMainThread()) {
    DropWindow(ticket);
    return;
  }
  // Posted, not waited for: the caller may hold the key's card mutex. Whatever it hands to the main
  // thread afterwards (the message of the outcome) is queued behind this and shows after the prompt
  // has gone.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [ticket] { DropWindow(ticket); }, Qt::QueuedConnection);
}

std::vector<CKeyInputDlg*> OpenPromptWindows() {
  Registry& r = Prompts();
  std::lock_guard g(r.lock);
  std::vector<CKeyInputDlg*> out;
  for (auto& [ticket, slot] : r.entries)
    if (slot.window) out.push_back(slot.window.data());
  return out;
}

}  // namespace qx::app
