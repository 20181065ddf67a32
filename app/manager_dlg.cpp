#include "app/manager_dlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/dialog_keys.h"
#include "app/key_choice.h"
#include "app/qt_ui.h"
#include "presence/cert_registration.h"
#include "presence/web_site_opener.h"
#include "support/encodings.h"
#include "support/trace.h"

namespace qx::app {
namespace {

constexpr int kTipMaxChars = 127;
constexpr int kTrayRetryMs = 2000;
constexpr int kTrayRetries = 60;

// The bank's banner with its name written over the artwork.
class Banner : public QWidget {
 public:
  explicit Banner(QWidget* parent) : QWidget(parent), art_(QStringLiteral(":/art/banner.png")) {
    setFixedSize(art_.isNull() ? QSize(378, 68) : art_.size());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawPixmap(0, 0, art_);
    p.setPen(Qt::white);
    QFont f = font();
    f.setPointSize(17);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(74, 6, 300, 34), Qt::AlignLeft | Qt::AlignVCenter, QXUKeyManagerDlg::tr("泰沃银行"));
    f.setPointSize(10);
    f.setBold(false);
    p.setFont(f);
    p.drawText(QRect(76, 38, 300, 22), Qt::AlignLeft | Qt::AlignVCenter, QXUKeyManagerDlg::tr("USB KEY 用户管理工具"));
  }

 private:
  QPixmap art_;
};

}  // namespace

QString ManagerTitle(const ManagerSettings& settings) {
  QString title = QXUKeyManagerDlg::tr("泰沃银行USB KEY用户管理工具");
  if (!settings.version.empty()) title += QLatin1Char(' ') + QString::fromStdString(settings.version);
  return title;
}

QXUKeyManagerDlg::QXUKeyManagerDlg(CKeyList& keys, const ManagerSettings& settings, QWidget* parent)
    : QDialog(parent),
      keys_(keys),
      settings_(settings),
      pinThreads_([] {
        if (QCoreApplication::instance() != nullptr) PostToMainThread([] {});
      }),
      presence_(keys, settings.bankUrl,
                CKeyPresence::Actions{
                    [this](std::shared_ptr<CKeyContext> ctx) { StartChangePinThread(std::move(ctx), true); },
                    [this](const std::string& url) { OpenWebSite(url); },
                    [this] { DrawKeyTree(); },
                    [this] { Quit(); },
                    // With the window as the receiver, work handed over after it has gone is dropped.
                    [this](std::function<void()> work) {
                      QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
                    },
                }) {
  setObjectName(QStringLiteral("manager_dialog"));
  setWindowTitle(tr("用户管理工具"));
  setWindowIcon(QIcon(QStringLiteral(":/art/icon.png")));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(8, 8, 8, 8);
  outer->addWidget(new Banner(this), 0, Qt::AlignHCenter);
  auto* group = new QGroupBox(this);
  auto* grid = new QGridLayout(group);
  tree_ = new QTreeWidget(group);
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  tree_->setMinimumSize(220, 220);
  grid->addWidget(tree_, 0, 0, 6, 1);
  const char* captions[5] = {QT_TR_NOOP("修改KEY名称"), QT_TR_NOOP("修改PIN码"), QT_TR_NOOP("查看数字证书"),
                             QT_TR_NOOP("重置/清空"), QT_TR_NOOP("安全须知")};
  void (QXUKeyManagerDlg::*handlers[5])() = {&QXUKeyManagerDlg::OnRename, &QXUKeyManagerDlg::OnChangePin,
                                              &QXUKeyManagerDlg::OnViewCert, &QXUKeyManagerDlg::OnReset,
                                              &QXUKeyManagerDlg::OnNotice};
  for (int i = 0; i < 5; ++i) {
    buttons_[i] = new QPushButton(tr(captions[i]), group);
    buttons_[i]->setAutoDefault(false);
    buttons_[i]->setMinimumWidth(110);
    connect(buttons_[i], &QPushButton::clicked, this, handlers[i]);
    grid->addWidget(buttons_[i], i, 1);
  }
  grid->setRowStretch(5, 1);
  outer->addWidget(group, 1);
}

QXUKeyManagerDlg::~QXUKeyManagerDlg() {
  presence_.Stop();
  keyCommands_.Stop();
  WaitForWorkers();
  if (tray_ != nullptr) tray_->hide();
}

void QXUKeyManagerDlg::RunKeyCommand(std::function<Status()> work, std::function<void(Status)> done) {
  // The window waits in its destructor for a command under way, so it is there to receive the
  // result; one posted after it has gone is dropped by Qt.
  const bool queued = keyCommands_.Post([this, work = std::move(work), done]() mutable {
    const Status st = work();
    work = nullptr;  // what it holds (a key's context) goes here, off the window thread
    QMetaObject::invokeMethod(this, [done, st] { done(st); }, Qt::QueuedConnection);
  });
  if (!queued) done(kScardUnexpected);
}

QPushButton* QXUKeyManagerDlg::Button(int id) const {
  const int i = id - kButtonRename;
  return (i >= 0 && i < 5) ? buttons_[i] : nullptr;
}

void QXUKeyManagerDlg::Initialise(bool hideStart) {
  setWindowTitle(ManagerTitle(settings_));
  setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
  adjustSize();
  windowSize_ = size();
  if (hideStart)
    HideWindow();
  else
    ShowWindow();
  TryAddTray();
}

void QXUKeyManagerDlg::TryAddTray() {
  if (tray_ != nullptr) return;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Desktops often bring their tray up after the programs started at login: try again for a while.
    if (trayRetry_ == nullptr) {
      trayRetry_ = new QTimer(this);
      trayRetry_->setInterval(kTrayRetryMs);
      connect(trayRetry_, &QTimer::timeout, this, [this] {
        if (++trayTries_ >= kTrayRetries) trayRetry_->stop();
        TryAddTray();
      });
      trayRetry_->start();
    }
    return;
  }
  if (trayRetry_ != nullptr) trayRetry_->stop();
  QIcon icon = QFile::exists(QStringLiteral("main.ico")) ? QIcon(QStringLiteral("main.ico")) : QIcon();
  if (icon.isNull() || icon.availableSizes().isEmpty()) icon = QIcon(QStringLiteral(":/art/tray.png"));
  tray_ = new QSystemTrayIcon(icon, this);
  tray_->setToolTip(TrayTip());
  trayMenu_ = new QMenu(this);
  connect(trayMenu_->addAction(tr("操作")), &QAction::triggered, this, &QXUKeyManagerDlg::ShowWindow);
  connect(trayMenu_->addAction(tr("退出")), &QAction::triggered, this, &QXUKeyManagerDlg::Quit);
  tray_->setContextMenu(trayMenu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) ShowWindow();
  });
  tray_->show();
}

QString QXUKeyManagerDlg::TrayTip() const { return windowTitle().left(kTipMaxChars); }

void QXUKeyManagerDlg::ShowWindow() {
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (windowSize_.isValid()) resize(windowSize_);
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect g = s->geometry();
    move(g.x() + g.width() / 2 - width() / 2, g.y() + g.height() / 2 - height() / 2);
  }
  show();
  raise();
  activateWindow();
  TraceLine(kTraceInfo, "main window shown");
}

void QXUKeyManagerDlg::HideWindow() {
  move(-200, -200);
  hide();
}

void QXUKeyManagerDlg::closeEvent(QCloseEvent* e) {
  e->ignore();
  HideWindow();
}

void QXUKeyManagerDlg::reject() { HideWindow(); }

void QXUKeyManagerDlg::keyPressEvent(QKeyEvent* e) {
  if (IsInertKey(e, true)) {
    e->accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

bool QXUKeyManagerDlg::event(QEvent* e) {
  if (e->type() == QEvent::WhatsThis || e->type() == QEvent::EnterWhatsThisMode) return true;
  return QDialog::event(e);
}

void QXUKeyManagerDlg::contextMenuEvent(QContextMenuEvent* e) {
  // The tray's two actions, for desktops without a tray.
  QMenu menu(this);
  connect(menu.addAction(tr("退出")), &QAction::triggered, this, &QXUKeyManagerDlg::Quit);
  menu.exec(e->globalPos());
}

void QXUKeyManagerDlg::EnableButtons(bool enable) {
  for (QPushButton* b : buttons_) b->setEnabled(enable);
}

void QXUKeyManagerDlg::DrawKeyTree() {
  tree_->clear();
  auto* root = new QTreeWidgetItem(tree_, QStringList(tr("证书管理")));
  {
    std::lock_guard g(keys_.Lock());
    for (const CKeyList::Entry& e : keys_.Entries()) {
      QString label;
      if (e.context) {
        std::string utf8;
        if (AnsiToUtf8(e.context->Label(), utf8)) label = QString::fromStdString(utf8);
      }
      auto* item = new QTreeWidgetItem(root, QStringList(label.isEmpty() ? QStringLiteral("USB Key") : label));
      item->setData(0, kContextRole, QVariant::fromValue(e.context));
      if (e.context) AddCertificateItems(item, *e.context);
    }
  }
  tree_->scrollToItem(root);
  root->setExpanded(true);
}

void QXUKeyManagerDlg::AddCertificateItems(QTreeWidgetItem* keyItem, CKeyContext& ctx) {
  // The context's copies, not the key: the main thread never waits for a key that a request or a
  // PIN change holds, and a request thread waiting on the main thread for a dialog while it holds
  // the key cannot meet a main thread waiting for that key.
  const std::vector<CachedCertificate> certs = CachedCertificates(ctx, false);
  for (const CachedCertificate& c : certs) {
    if (c.der.empty()) continue;  // the slot still counts: no placeholder
    const uint32_t len = static_cast<uint32_t>(c.der.size());
    auto* item = new QTreeWidgetItem(keyItem, QStringList(QString::fromStdU16String(GetCertCommonName(c.der.data(), len))));
    item->setData(0, kKeySpecRole, c.keySpec);
  }
  if (certs.empty()) {
    auto* none = new QTreeWidgetItem(keyItem, QStringList(tr("无证书")));
    none->setData(0, kKeySpecRole, 0);
  }
  keyItem->setExpanded(true);
}

void QXUKeyManagerDlg::OpenWebSite(const std::string& url) {
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    TraceLine(kTraceInfo, "no display: the bank's site is not opened");
    return;
  }
  // The address comes from the settings file: only a plain web address reaches the desktop.
  if (!IsOpenableWebAddress(url)) {
    TraceLine(kTraceWarning, "the bank's web address in the settings is not an http or https address");
    return;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void QXUKeyManagerDlg::Quit() {
  presence_.Shutdown();
  if (tray_ != nullptr) tray_->hide();
  quitRequested_ = true;
  emit EndRequested();
}

void QXUKeyManagerDlg::WaitForWorkers() {
  // The threads ask the main thread for their dialogs: serve its events while they finish. Each
  // thread posts an empty job as it ends, which wakes this loop.
  while (pinThreads_.Running() > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  pinThreads_.Join();
}

}  // namespace qx::app
