#pragma once
// The manager's main window: the keys and their certificates in a tree, the five commands, the tray
// icon, and the keys coming and going.
#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>

#include "keys/change_pin_thread.h"
#include "keys/key_list.h"
#include "presence/key_presence.h"
#include "presence/serial_worker.h"
#include "support/settings.h"

class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace qx::app {

inline constexpr int kButtonRename = 1000;
inline constexpr int kButtonChangePin = 1001;
inline constexpr int kButtonViewCert = 1002;
inline constexpr int kButtonReset = 1003;
inline constexpr int kButtonNotice = 1004;

class QXUKeyManagerDlg : public QDialog {
  Q_OBJECT
 public:
  QXUKeyManagerDlg(CKeyList& keys, const ManagerSettings& settings, QWidget* parent = nullptr);
  ~QXUKeyManagerDlg() override;

  // Title, size, shown or hidden, tray icon.
  void Initialise(bool hideStart);
  // Queues the scan for the keys present now, as CKeyPresence::InitialScan.
  void InitialScan() { presence_.InitialScan(); }
  // The keys coming and going; the device-change monitor reports to it.
  CKeyPresence& Presence() { return presence_; }

  // The presence layer's rebuild: it registers the listed keys' certificates, then has the tree drawn.
  void RebuildKeyTree() { presence_.RebuildKeyTree(); }
  // Draws the tree of keys and certificates from the contexts' copies; registers nothing.
  void DrawKeyTree();
  void EnableButtons(bool enable);
  void ShowWindow();
  void HideWindow();
  // Removes every certificate the manager registered (a rebuild or an arrival still queued registers
  // none again) and the tray icon, then ends the program without waiting for a PIN change at a keypad.
  void Quit();

  void OnRename();
  void OnChangePin();
  void OnViewCert();
  void OnReset();
  void OnNotice();

  // Runs the PIN change on the keypad on a thread of its own.
  void StartChangePinThread(std::shared_ptr<CKeyContext> ctx, bool defaultPin);
  // Waits, serving the main thread's events, until no PIN change thread runs (for an orderly end).
  void WaitForWorkers();
  // A PIN change, a step of the keys' comings and goings, or a key command of the window is under
  // way (any of them may wait for a key).
  bool WorkersRunning() { return pinThreads_.Running() > 0 || presence_.Busy() || keyCommands_.Busy(); }
  // Runs work (key I/O the window asked for) on the window's command worker, and done with its
  // status back on the window thread; nothing is done when the window has gone meanwhile.
  void RunKeyCommand(std::function<Status()> work, std::function<void(Status)> done);
  // Until the command worker has run everything handed to it so far (tests).
  void WaitForKeyCommands() { keyCommands_.WaitIdle(); }

  QTreeWidget* Tree() const { return tree_; }
  QPushButton* Button(int id) const;
  QSystemTrayIcon* Tray() const { return tray_; }
  bool QuitRequested() const { return quitRequested_; }
  QString TrayTip() const;

 signals:
  // The program is to end (the tray's exit, the last key gone, a stop signal).
  void EndRequested();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool event(QEvent* e) override;
  void reject() override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  // The context of the key chosen in the tree; nullptr after telling the customer to choose a key, or
  // after failureText when the key has no context.
  std::shared_ptr<CKeyContext> ChosenKeyContext(const QString& failureText);
  void AddCertificateItems(QTreeWidgetItem* keyItem, CKeyContext& ctx);
  void OpenWebSite(const std::string& url);
  void TryAddTray();

  CKeyList& keys_;
  ManagerSettings settings_;
  QTreeWidget* tree_;
  QPushButton* buttons_[5];
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QTimer* trayRetry_ = nullptr;
  int trayTries_ = 0;
  QSize windowSize_;
  bool quitRequested_ = false;
  CChangePinThreads pinThreads_;
  CSerialWorker keyCommands_;
  CKeyPresence presence_;
};

// The title with the version when there is one.
QString ManagerTitle(const ManagerSettings& settings);

}  // namespace qx::app
