#include "app/qt_ui.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "app/key_input_dlg.h"
#include "app/manager_dlg.h"
#include "app/msg_dialogs.h"
#include "app/translations.h"
#include "support/thread_rules.h"

namespace qx::app {

void RunOnMainThread(const std::function<void()>& work, qx::SourcePlace where) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    work();
    return;
  }
  threads::BeforeWindowHandOff(where);
  QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
}

void PostToMainThread(std::function<void()> work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

bool QtUi::ShowInfo(const std::string& title, const std::string& text, int layout) {
  bool ok = false;
  RunOnMainThread([&] { ok = app::ShowInfo(KeyOperationText(title), KeyOperationText(text), layout); });
  return ok;
}

bool QtUi::ShowMessage(const std::string& title, const std::string& text, int layout) {
  bool ok = false;
  RunOnMainThread([&] { ok = ShowMsg(nullptr, KeyOperationText(title), KeyOperationText(text), layout); });
  return ok;
}

uint64_t QtUi::OpenPrompt(int mode, const Requester& who) { return OpenPromptWindow(mode, who); }

void QtUi::ClosePrompt(uint64_t ticket) { ClosePromptWindow(ticket); }

void QtUi::RebuildKeyTree() {
  if (dialog_ != nullptr) RunOnMainThread([this] { dialog_->RebuildKeyTree(); });
}

void QtUi::EnableButtons(bool enable) {
  if (dialog_ != nullptr) RunOnMainThread([this, enable] { dialog_->EnableButtons(enable); });
}

}  // namespace qx::app
