#pragma once
// How every modal dialog of the manager runs. Normally it waits for the customer. Tests switch the
// hook on and queue the answers (a button, and for the name dialog the typed text): a dialog then
// takes the next answer instead of waiting, and a dialog without a queued answer ends with Cancel,
// so no test ever waits for a window. QXUKEY_NO_DIALOGS=1 switches it on for a whole program run.
// Without the hook, on the offscreen platform (no display) every dialog is cancelled at once.
// Each dialog run is recorded, and when QXUKEY_SCREENSHOTS names a folder its picture is written
// there.
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QDialog;
class QWidget;

namespace qx::app {

enum class Button { kOk, kCancel };

struct Answer {
  Button button = Button::kOk;
  std::optional<QString> text;  // typed into the dialog's field before the button
  // Done while the dialog is open, before the answer is given (what the customer does meanwhile).
  std::function<void()> whileOpen;
};

struct ShownDialog {
  QString name;   // the dialog's object name
  QString title;
  QString text;   // its message, when it has one
};

// A dialog that knows how to take a queued answer; others are accepted or rejected.
class IAnswerable {
 public:
  virtual ~IAnswerable() = default;
  virtual void TakeAnswer(const Answer& a) = 0;
  virtual QString MessageText() const { return {}; }
};

class DialogHook {
 public:
  static void Enable(bool on);
  static bool Enabled();
  static void SetNextAnswer(Button b);
  static void SetNextAnswer(Button b, const QString& text);
  static void SetNextAnswer(Answer a);
  // Where a dialog that finds no queued answer waits for one (a test's outside control); it serves
  // the main thread's events meanwhile. Without it such a dialog ends with Cancel.
  using AnswerSource = std::function<std::optional<Answer>(const ShownDialog& shown)>;
  static void SetAnswerSource(AnswerSource source);
  // Forgets answers and the record.
  static void Reset();
  static std::vector<ShownDialog> Shown();
  static size_t PendingAnswers();
  // Next answer, or none.
  static std::optional<Answer> Take();
  static void Record(const ShownDialog& d);
};

// Runs dialog modally (through the hook when it is on); returns QDialog::Accepted or Rejected.
int RunDialog(QDialog& dialog);
// Writes the widget's picture as <name>.png into $QXUKEY_SCREENSHOTS when that is set.
void SaveScreenshot(QWidget& widget, const QString& name);

}  // namespace qx::app
