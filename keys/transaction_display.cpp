#include "keys/transaction_display.h"

#include <algorithm>
#include <cstring>

#include "keys/prompt.h"
#include "keys/transaction_lines.h"
#include "keys/ui.h"
#include "base/clock.h"
#include "support/thread_rules.h"
#include "ukey/screen_text.h"

namespace qx {
namespace {

enum class Button { kConfirm, kCancel, kUp, kDown, kTimeout, kFailure };

constexpr uint8_t kStateConfirm = 0x0D;
constexpr uint8_t kStateCancel = 0x1B;
constexpr uint8_t kStateDown = '#';
constexpr uint8_t kStateUp = '.';

Button WaitForButton(IDisplayKey& key, uint8_t mask) {
  uint32_t flags = 0;
  if (mask & kButtonConfirm) flags |= 0x02;
  if (mask & kButtonCancel) flags |= 0x01;
  if (mask & kButtonUp) flags |= 0x10;
  if (mask & kButtonDown) flags |= 0x20;
  if (key.PutKeyRecord(flags, 0, 0, 0, 4, "", 0, 1) != kOk) return Button::kFailure;
  threads::KeypadWait atKeypad;
  const uint64_t start = Clock().NowMs();
  while (Clock().NowMs() - start < kButtonWaitMs) {
    uint8_t state = 0;
    uint16_t sw = 0;
    if (key.GetKeyState(&state, &sw) != kOk) return Button::kFailure;
    switch (state) {
      case kStateConfirm: return Button::kConfirm;
      case kStateCancel: return Button::kCancel;
      case kStateDown: return Button::kDown;
      case kStateUp: return Button::kUp;
      default: break;  // no button yet
    }
  }
  return Button::kTimeout;
}

}  // namespace

Status ShowTransaction(IUi& ui, IDisplayKey* key, const uint8_t* data, size_t length, const Requester& who) {
  if (key == nullptr) return kScardInvalidValue;
  const TransactionLines lines = BuildTransactionLines(data, length);
  PromptJob prompt;
  OpenPrompt(ui, kPromptTransaction, who, prompt);
  auto finish = [&](Status status, bool endOnKey) {
    ClosePrompt(prompt);
    if (endOnKey) key->Instruction52Mode4();
    DestroyPrompt(prompt);
    return status;
  };
  const DisplayBlockWriter write = [key](uint8_t page, uint8_t column, const uint8_t* block) {
    return key->WriteDisplayBlock(page, column, block);
  };

  const long last = static_cast<long>(lines.size()) - 4;
  long top = 0;
  while (true) {
    const long first = std::max(0L, std::min(top, last));
    uint8_t screen[kScreenTextBytes];
    std::memset(screen, ' ', sizeof screen);
    for (size_t k = 0; k < kScreenLines && first + k < lines.size(); ++k)
      std::memcpy(screen + k * kScreenLineChars, lines[first + k].data(), kScreenLineChars);
    if (WriteFullScreen(write, screen) != kOk) return finish(kScardCommError, false);

    uint8_t mask = kButtonConfirm | kButtonCancel;
    if (first > 0) mask |= kButtonUp;
    if (first < last) mask |= kButtonDown;
    switch (WaitForButton(*key, mask)) {
      case Button::kConfirm: return finish(kOk, true);
      case Button::kCancel: return finish(kScardCancelledByUser, true);
      case Button::kTimeout: return finish(kScardTimeout, true);
      case Button::kFailure: return finish(kScardCommError, false);
      // Scrolling moves from what is shown, so a button the key reports without being armed
      // cannot push the position beyond the lines.
      case Button::kUp: top = first - 1; break;
      case Button::kDown: top = first + 1; break;
    }
  }
}

}  // namespace qx
