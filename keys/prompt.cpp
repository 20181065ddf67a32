#include "keys/prompt.h"

namespace qx {

void OpenPrompt(IUi& ui, int mode, const Requester& who, PromptJob& job) {
  job.ui = &ui;
  job.mode = mode;
  job.pictureChoice = mode == kPromptTransaction ? 1 : 0;
  job.ticket = ui.OpenPrompt(mode, who);
}

void ClosePrompt(PromptJob& job) {
  if (job.ticket != 0 && job.ui != nullptr) job.ui->ClosePrompt(job.ticket);
}

void DestroyPrompt(PromptJob& job) {
  ClosePrompt(job);
  job.ticket = 0;
}

}  // namespace qx
