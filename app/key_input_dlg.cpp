#include "app/key_input_dlg.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>
#include <QMovie>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <map>
#include <mutex>

#include "app/text_wrap.h"
#include "keys/ui.h"
#include "support/settings.h"

namespace qx::app {
namespace {

// The texts keep the key's CR LF line ends as written; the window breaks lines at LF.
QString Lf(QString s) { return s.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

const char kPinHint[] = QT_TRANSLATE_NOOP(
    "qx::app::CKeyInputDlg", "*输入完成，按下“确认”键\r\n*取消输入，按下“取消“键\r\n*切换大小写字母及数字输入法，请按下“功能”键。");

QString FactoryPinSentence() {
  const KeySettings* s = ProcessKeySettings();
  if (s == nullptr || s->factoryPin.empty()) return CKeyInputDlg::tr("出厂默认PIN码请见USB KEY随附的说明书。");
  return CKeyInputDlg::tr("USB KEY出厂默认PIN码为：") + QString::fromStdString(s->factoryPin);
}

}  // namespace

QStringList AskerLines(const Requester& who) {
  if (who.id.pid == 0) return {};
  const std::string program = DisplayText(who.program);
  QStringList lines;
  lines << CKeyInputDlg::tr("请求程序：%1")
               .arg(program.empty() ? CKeyInputDlg::tr("未知程序") : QString::fromStdString(program));
  const std::string note = DisplayText(who.note);
  if (!note.empty()) lines << QString::fromStdString(note);
  return lines;
}

bool PromptTexts(int mode, QString* title, QString* body, QString* hint) {
  switch (mode) {
    case kPromptChangeFactoryPin:
      *title = CKeyInputDlg::tr("修改默认PIN码");
      *body = Lf(CKeyInputDlg::tr("   为了您的账户资金安全，\r\n\r\n请在USB KEY键盘上修改PIN码，\r\n\r\n")) + FactoryPinSentence();
      *hint = Lf(CKeyInputDlg::tr(kPinHint));
      return true;
    case kPromptChangePin:
      *title = CKeyInputDlg::tr("修改PIN码");
      *body = Lf(CKeyInputDlg::tr("\r\n\r\n请您在USB KEY键盘上修改PIN码"));
      *hint = Lf(CKeyInputDlg::tr(kPinHint));
      return true;
    case kPromptVerifyPin:
      *title = CKeyInputDlg::tr("验证PIN码");
      *body = Lf(CKeyInputDlg::tr("\r\n\r\n请您在USB KEY键盘上输入PIN码"));
      *hint = Lf(CKeyInputDlg::tr(kPinHint));
      return true;
    case kPromptTransaction:
      *title = CKeyInputDlg::tr("交易签名");
      *body = Lf(CKeyInputDlg::tr("\r\n\r\n请查看USB KEY屏幕显示内容，确认交易信息"));
      *hint = Lf(CKeyInputDlg::tr("*确认交易，按下“确认”键\r\n*取消交易，按下“取消“键\r\n*滚动查看交易信息，请按下上下箭头键。"));
      return true;
    default:
      return false;
  }
}

CKeyInputDlg::CKeyInputDlg(int mode, int pictureChoice, const Requester& who, QWidget* parent) : QDialog(parent) {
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
  // Under the body's few lines: who asks, one line each for the program and its note, cut with an
  // ellipsis where too long (the whole in the tooltip).
  asker_ = new QLabel(this);
  asker_->setGeometry(148, 90, 260, 42);
  asker_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  asker_->setTextFormat(Qt::PlainText);
  const QStringList asker = AskerLines(who);
  QStringList shown;
  for (const QString& line : asker) shown << asker_->fontMetrics().elidedText(line, Qt::ElideRight, asker_->width());
  asker_->setText(shown.join(QLatin1Char('\n')));
  asker_->setToolTip(asker.join(QLatin1Char('\n')));
  asker_->setVisible(!asker.isEmpty());
  hint_ = new QLabel(this);
  hint_->setGeometry(14, 136, 394, 74);
  hint_->setWordWrap(true);
  hint_->setStyleSheet(QStringLiteral("color: #1f5fa8;"));
  QString title, body, hint;
  if (PromptTexts(mode, &title, &body, &hint)) {
    setWindowTitle(title);
    body_->setText(KeepWordsWhole(body));
    hint_->setText(KeepWordsWhole(hint));
  }
}

QPoint PromptPosition(QSize prompt, const QRect& mainWindow, const QRect& screen) {
  constexpr int kGap = 8;
  const auto inside = [&](QPoint p) {
    return QPoint(std::clamp(p.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - prompt.width())),
                  std::clamp(p.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - prompt.height())));
  };
  if (!mainWindow.isValid()) {
    return inside(QPoint(screen.x() + (screen.width() - prompt.width()) / 2,
                         screen.y() + (screen.height() - prompt.height()) / 2));
  }
  const QPoint candidates[] = {
      {mainWindow.right() + 1 + kGap, mainWindow.top()},
      {mainWindow.left() - kGap - prompt.width(), mainWindow.top()},
      {mainWindow.left(), mainWindow.bottom() + 1 + kGap},
      {mainWindow.left(), mainWindow.top() - kGap - prompt.height()},
  };
  for (const QPoint& p : candidates)
    if (screen.contains(QRect(p, prompt))) return p;
  // No side has room: against the screen's edge on the roomier side, covering as little as it can.
  const bool right = screen.right() - mainWindow.right() >= mainWindow.left() - screen.left();
  return inside(right ? QPoint(screen.right() + 1 - prompt.width(), mainWindow.top())
                      : QPoint(screen.left(), mainWindow.top()));
}

QString CKeyInputDlg::Body() const { return WithoutJoiners(body_->text()); }
QString CKeyInputDlg::Hint() const { return WithoutJoiners(hint_->text()); }
QString CKeyInputDlg::Asker() const { return asker_->text(); }

namespace {

struct PromptSlot {
  int mode = 0;
  Requester who;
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
  Requester who;
  {
    std::lock_guard g(r.lock);
    auto it = r.entries.find(ticket);
    if (it == r.entries.end() || it->second.closed) return;
    mode = it->second.mode;
    who = it->second.who;
  }
  auto* w = new CKeyInputDlg(mode, mode == kPromptTransaction ? 1 : 0, who);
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
  // Placed here rather than left to a window manager, which may not be there (Xvfb).
  QRect main;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == QLatin1String("manager_dialog") && top->isVisible()) main = top->frameGeometry();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) w->move(PromptPosition(w->size(), main, screen->availableGeometry()));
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

uint64_t OpenPromptWindow(int mode, const Requester& who) {
  Registry& r = Prompts();
  uint64_t ticket;
  {
    std::lock_guard g(r.lock);
    ticket = r.next++;
    r.entries[ticket].mode = mode;
    r.entries[ticket].who = who;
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
