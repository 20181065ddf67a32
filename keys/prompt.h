#pragma once
// The keypad prompt as the key operations use it: opened before the key waits for the customer,
// closed when the key has answered.
#include <cstdint>

#include "keys/ui.h"

namespace qx {

struct PromptJob {
  IUi* ui = nullptr;  // where it was opened
  int mode = 0;
  int pictureChoice = 0;  // 1 for the transaction prompt, 0 otherwise
  uint64_t ticket = 0;    // the window's, 0 when none is open
};

// Opens the prompt of mode in ui for who; returns at once, before the window exists.
void OpenPrompt(IUi& ui, int mode, const Requester& who, PromptJob& job);
// Closes it; a prompt whose window does not exist yet never shows.
void ClosePrompt(PromptJob& job);
// Closes it and forgets the window.
void DestroyPrompt(PromptJob& job);

}  // namespace qx
