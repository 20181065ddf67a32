#pragma once
// What the key operations need of the customer's windows. The manager's Qt windows implement it by
// handing the work to the main thread; tests implement it with scripted answers; a manager without
// windows answers with the safe choice (the second button, no prompt). The calls that wait for the
// customer are never made with a card mutex held outside a keypad wait (key_context.h).
#include <cstdint>
#include <string>

#include "keys/requester.h"

namespace qx {

// Button layouts of the two message dialogs.
inline constexpr int kLayoutOneButton = 0;
inline constexpr int kLayoutTwoButtons = 1;
inline constexpr int kLayoutYesNo = 4;

// Keypad prompt modes.
inline constexpr int kPromptChangeFactoryPin = 1;
inline constexpr int kPromptChangePin = 2;
inline constexpr int kPromptVerifyPin = 3;
inline constexpr int kPromptTransaction = 4;

class IUi {
 public:
  virtual ~IUi() = default;
  // The pushed-to-the-front message dialog (title and text in UTF-8); blocks until it is closed and
  // returns true when the first button (OK) ended it.
  virtual bool ShowInfo(const std::string& title, const std::string& text, int layout) = 0;
  // The plain message dialog; same contract.
  virtual bool ShowMessage(const std::string& title, const std::string& text, int layout) = 0;
  // Opens the keypad prompt of mode without waiting for its window; returns a ticket for ClosePrompt.
  // The prompt names the program that asks (who), with the note it gave; Requester::None() when the
  // manager asks itself.
  virtual uint64_t OpenPrompt(int mode, const Requester& who) = 0;
  // Closes the prompt of ticket without waiting; a prompt closed before its window exists never
  // shows, and the window is gone before anything handed to the windows later shows.
  virtual void ClosePrompt(uint64_t ticket) = 0;
  // Rebuilds the tree of keys and certificates (and registers the certificates again).
  virtual void RebuildKeyTree() = 0;
  // Enables or disables the main window's five buttons.
  virtual void EnableButtons(bool enable) = 0;
};

// Without windows nobody can answer: every question is answered with the second button, no prompt
// opens and nothing is drawn.
class HeadlessUi : public IUi {
 public:
  bool ShowInfo(const std::string& title, const std::string& text, int layout) override;
  bool ShowMessage(const std::string& title, const std::string& text, int layout) override;
  uint64_t OpenPrompt(int, const Requester&) override { return 0; }
  void ClosePrompt(uint64_t) override {}
  void RebuildKeyTree() override {}
  void EnableButtons(bool) override {}
};

}  // namespace qx
