#pragma once
// The name dialog and the security notice.
#include <QDialog>

#include "app/dialog_hook.h"

class QLineEdit;
class QPushButton;

namespace qx::app {

inline constexpr int kKeyNameMaxChars = 32;

class QXUKeyNameDlg : public QDialog, public IAnswerable {
  Q_OBJECT
 public:
  explicit QXUKeyNameDlg(QWidget* parent = nullptr);
  // The typed name; empty until the dialog ended with OK.
  QString Name() const { return name_; }
  QLineEdit* Edit() const { return edit_; }
  void TakeAnswer(const Answer& a) override;

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void OnConfirm();
  QLineEdit* edit_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QString name_;
};

class QXUKeyNoticeDlg : public QDialog, public IAnswerable {
  Q_OBJECT
 public:
  // bankUrl: the bank's web address named in the first point.
  QXUKeyNoticeDlg(const QString& bankUrl, QWidget* parent = nullptr);
  void TakeAnswer(const Answer& a) override;
  QString MessageText() const override { return text_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QString text_;
};

// The notice's four points; the first names the address, or has no sentence for it when it is empty.
QString NoticeText(const QString& bankUrl);

}  // namespace qx::app
