#pragma once
// The key reset: confirmation, the protected script read from beside the program, and its commands
// sent from a thread of its own while a bar shows how far it is.
#include <QDialog>
#include <QWidget>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/dialog_hook.h"
#include "keys/key_context.h"

class QPushButton;

namespace qx::app {

// A progress bar with its text, painted in two colours: the text takes the background's colour over
// the bar and the bar's colour over the background.
class CTextProgressCtrl : public QWidget {
  Q_OBJECT
 public:
  explicit CTextProgressCtrl(QWidget* parent = nullptr);
  void SetRange(int lower, int upper);
  void SetPos(int pos);
  void SetStep(int step) { step_ = step; }
  void SetText(const QString& text);
  void SetShowText(bool show) { showText_ = show; }
  void SetBarColour(QColor c) { bar_ = c; }
  void SetBackgroundColour(QColor c) { background_ = c; }
  int Pos() const { return pos_; }
  int Lower() const { return lower_; }
  int Upper() const { return upper_; }
  int Step() const { return step_; }
  // The text drawn now: the control's own, else the percentage.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int pos_ = 0, step_ = 1, upper_ = 100, lower_ = 0;
  QString text_;
  bool showText_ = true;
  int lastWidth_ = -1;
  QColor bar_, background_, textOverBackground_, textOverBar_;
};

class CResetUKeyDlg : public QDialog, public IAnswerable {
  Q_OBJECT
 public:
  // scriptPath: the protected script (beside the program unless given).
  CResetUKeyDlg(std::shared_ptr<CKeyContext> ctx, QWidget* parent = nullptr, std::string scriptPath = {});
  ~CResetUKeyDlg() override;
  // OK presses the start button and lets the reset run to its end; Cancel closes the dialog.
  void TakeAnswer(const Answer& a) override;
  CTextProgressCtrl* Progress() const { return progress_; }
  QPushButton* StartButton() const { return start_; }
  bool Running() const { return running_->load(); }
  // Shared with the reset thread, which sets it false after its last post to the window thread.
  std::shared_ptr<const std::atomic<bool>> RunningFlag() const { return running_; }

 signals:
  void ResetEnded();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  // Ignored while the key is being reset, like closing.
  void reject() override;

 private:
  void OnStart();
  void OnResult(bool ok);

  std::shared_ptr<CKeyContext> ctx_;
  std::string scriptPath_;
  QPushButton* start_;
  CTextProgressCtrl* progress_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qx::app
