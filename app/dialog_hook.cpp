#include "app/dialog_hook.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>
#include <string>

#include "support/trace.h"

namespace qx::app {
namespace {

struct HookState {
  std::mutex lock;
  // A scripted run of the whole program, where nobody answers: every dialog takes Cancel at once.
  bool enabled = [] {
    const char* v = std::getenv("QXUKEY_NO_DIALOGS");
    return v != nullptr && std::string(v) == "1";
  }();
  std::deque<Answer> answers;
  std::vector<ShownDialog> shown;
  DialogHook::AnswerSource source;
};

HookState& State() {
  static HookState s;
  return s;
}

}  // namespace

void DialogHook::Enable(bool on) {
  std::lock_guard g(State().lock);
  State().enabled = on;
}

bool DialogHook::Enabled() {
  std::lock_guard g(State().lock);
  return State().enabled;
}

void DialogHook::SetNextAnswer(Button b) {
  std::lock_guard g(State().lock);
  Answer a;
  a.button = b;
  State().answers.push_back(std::move(a));
}

void DialogHook::SetNextAnswer(Button b, const QString& text) {
  std::lock_guard g(State().lock);
  Answer a;
  a.button = b;
  a.text = text;
  State().answers.push_back(std::move(a));
}

void DialogHook::SetNextAnswer(Answer a) {
  std::lock_guard g(State().lock);
  State().answers.push_back(std::move(a));
}

void DialogHook::SetAnswerSource(AnswerSource source) {
  std::lock_guard g(State().lock);
  State().source = std::move(source);
}

void DialogHook::Reset() {
  std::lock_guard g(State().lock);
  State().answers.clear();
  State().shown.clear();
}

std::vector<ShownDialog> DialogHook::Shown() {
  std::lock_guard g(State().lock);
  return State().shown;
}

size_t DialogHook::PendingAnswers() {
  std::lock_guard g(State().lock);
  return State().answers.size();
}

std::optional<Answer> DialogHook::Take() {
  std::lock_guard g(State().lock);
  if (State().answers.empty()) return std::nullopt;
  Answer a = State().answers.front();
  State().answers.pop_front();
  return a;
}

void DialogHook::Record(const ShownDialog& d) {
  std::lock_guard g(State().lock);
  State().shown.push_back(d);
}

void SaveScreenshot(QWidget& widget, const QString& name) {
  const char* dir = std::getenv("QXUKEY_SCREENSHOTS");
  if (dir == nullptr || *dir == '\0' || name.isEmpty()) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  widget.grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(name + ".png"), "PNG");
}

int RunDialog(QDialog& dialog) {
  auto* answerable = dynamic_cast<IAnswerable*>(&dialog);
  const ShownDialog shown{dialog.objectName(), dialog.windowTitle(), answerable ? answerable->MessageText() : QString()};
  DialogHook::Record(shown);
  if (!DialogHook::Enabled()) {
    // Without a display nobody can see the question, let alone answer it: it is cancelled at once
    // rather than holding the request until its client gives up.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
      TraceLine(kTraceInfo, "no display: the dialog %s \"%s\" is answered as cancelled",
                shown.name.toUtf8().constData(), shown.title.toUtf8().constData());
      dialog.setResult(QDialog::Rejected);
      return QDialog::Rejected;
    }
    return dialog.exec();
  }

  // Shown without a loop of its own: the answers come from the queue, or from the test's source.
  dialog.setModal(true);
  dialog.show();
  QCoreApplication::processEvents();
  SaveScreenshot(dialog, dialog.objectName());
  while (dialog.isVisible()) {
    std::optional<Answer> a = DialogHook::Take();
    if (!a) {
      DialogHook::AnswerSource source;
      {
        std::lock_guard g(State().lock);
        source = State().source;
      }
      if (source) a = source(shown);
    }
    if (!a) {
      dialog.reject();
      break;
    }
    if (a->whileOpen) a->whileOpen();
    if (!dialog.isVisible()) break;
    if (answerable != nullptr) {
      answerable->TakeAnswer(*a);
    } else if (a->button == Button::kOk) {
      dialog.accept();
    } else {
      dialog.reject();
    }
    QCoreApplication::processEvents();
  }
  return dialog.result();
}

}  // namespace qx::app
