#include "keys/prompt.h"

#include "keys/ui.h"

namespace qx {

void OpenPrompt(int mode, PromptJob& job) {
  job.mode = mode;
  job.pictureChoice = mode == kPromptTransaction ? 1 : 0;
  job.ticket = Ui().OpenPrompt(mode);
}

void ClosePrompt(PromptJob& job) {
  if (job.ticket != 0) Ui().ClosePrompt(job.ticket);
}

void DestroyPrompt(PromptJob& job) {
  ClosePrompt(job);
  job.ticket = 0;
}

}  // namespace qx
