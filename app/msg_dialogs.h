#pragma once
// The manager's own message dialogs (a short message with one or two buttons, and a longer text that
// comes up in front of everything) and the plain message box with an icon.
#include <QDialog>
#include <QMessageBox>

#include "app/dialog_hook.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace qx::app {

class CMsgDlgBase : public QDialog, public IAnswerable {
  Q_OBJECT
 public:
  void SetMessageContent(const QString& title, const QString& message, int layout);
  void TakeAnswer(const Answer& a) override;
  QString MessageText() const override { return message_; }
  QPushButton* FirstButton() const { return first_; }
  QPushButton* SecondButton() const { return second_; }

 protected:
  CMsgDlgBase(QWidget* parent, QSize size, QRect firstButton, QRect secondButton);
  void keyPressEvent(QKeyEvent* e) override;
  // Places the buttons for the layout: 0 one centred button, 1 two around the centre, 4 as 1 with
  // "是" and "否"; other values keep the template's placement and captions.
  void ApplyLayout(bool yesNoAllowed);
  virtual void ShowText() = 0;

  QPushButton* first_;
  QPushButton* second_;
  QString title_;
  QString message_;
  int layout_ = 0;
};

class CShowMsgDlg : public CMsgDlgBase {
  Q_OBJECT
 public:
  explicit CShowMsgDlg(QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* e) override;
  void ShowText() override;

 private:
  QLabel* text_;
};

class CShowInfoDlg : public CMsgDlgBase {
  Q_OBJECT
 public:
  explicit CShowInfoDlg(QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* e) override;
  void ShowText() override;

 private:
  QPlainTextEdit* text_;
};

// A message box titled "提示" with only an OK button.
class CMessageBox : public QMessageBox, public IAnswerable {
  Q_OBJECT
 public:
  CMessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon);
  void TakeAnswer(const Answer& a) override;
  QString MessageText() const override { return text(); }
};

void WarningBox(QWidget* parent, const QString& text);
void InformationBox(QWidget* parent, const QString& text);

// Runs the two message dialogs; true when the first button ended them.
bool ShowMsg(QWidget* parent, const QString& title, const QString& message, int layout);
bool ShowInfo(const QString& title, const QString& message, int layout);

}  // namespace qx::app
