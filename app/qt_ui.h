#pragma once
// The customer's windows as the key operations reach them: every window is made on the main thread;
// a caller on another thread waits there for the answer.
#include <functional>

#include "base/source_place.h"
#include "keys/ui.h"

namespace qx::app {

class QXUKeyManagerDlg;

class QtUi : public IUi {
 public:
  explicit QtUi(QXUKeyManagerDlg* dialog = nullptr) : dialog_(dialog) {}
  void SetDialog(QXUKeyManagerDlg* dialog) { dialog_ = dialog; }

  bool ShowInfo(const std::string& title, const std::string& text, int layout) override;
  bool ShowMessage(const std::string& title, const std::string& text, int layout) override;
  uint64_t OpenPrompt(int mode, const Requester& who) override;
  void ClosePrompt(uint64_t ticket) override;
  void RebuildKeyTree() override;
  void EnableButtons(bool enable) override;

 private:
  QXUKeyManagerDlg* dialog_;
};

// Runs work on the main thread and waits for it; at once when called there. Never called with a
// card mutex held outside a keypad wait (checked, naming where).
void RunOnMainThread(const std::function<void()>& work, qx::SourcePlace where = qx::SourcePlace::current());
// Hands work to the main thread without waiting.
void PostToMainThread(std::function<void()> work);

}  // namespace qx::app
