// PIN operations: state, verification with the keypad prompt and its dialogs, change.
#include <cstdio>
#include <cstring>

#include "keys/key_operations.h"
#include "keys/key_ops_common.h"
#include "keys/prompt.h"
#include "keys/ui.h"
#include "support/thread_rules.h"

namespace qx::keyops {
namespace {

constexpr uint32_t kPinRoom = 100;
constexpr const char* kTitle = "提示";
constexpr const char* kLockedText = "您的PIN码输入错误次数已超限，USB KEY被锁定，\r\n请联系发卡行";
constexpr const char* kRetryText = "您的PIN码输入有误，还有%d次机会，\r\n请核对后重新输入";

void ShowLocked(IUi& ui) { ui.ShowInfo(kTitle, kLockedText, kLayoutOneButton); }

bool OfferRetry(IUi& ui, uint8_t triesLeft) {
  char text[160];
  std::snprintf(text, sizeof text, kRetryText, static_cast<int>(triesLeft));
  return ui.ShowInfo(kTitle, text, kLayoutTwoButtons);
}

// The prompt of one keypad entry; closed and forgotten on every way out.
struct ScopedPrompt {
  ScopedPrompt(IUi& ui, int mode, const Requester& who) { OpenPrompt(ui, mode, who, job); }
  ~ScopedPrompt() { DestroyPrompt(job); }
  PromptJob job;
};

// What the key said of its tries goes into the PIN state the manager knows, if it knows one.
void KnowTries(CKeyContext& ctx, uint8_t triesLeft) {
  if (std::optional<CKeyContext::PinState> known = ctx.KnownPinState()) {
    known->triesLeft = triesLeft;
    ctx.SetKnownPinState(*known);
  }
}

// After the key judged a PIN (VERIFY or a PIN change) with result r: a refused PIN ends the key's
// verification and leaves left tries. (An accepted one restores the key's tries; the state known
// keeps those read before, until the next reading of the key.)
void PinJudged(CKeyContext& ctx, Status r, uint8_t left) {
  if (r == kScardInvalidChv || r == kScardChvBlocked) {
    ctx.VerificationEnded();
    KnowTries(ctx, r == kScardChvBlocked ? 0 : left);
  }
}

}  // namespace

Status GetPinInfo(CKeyContext& ctx, uint8_t* pinInfo0, uint8_t* triesLeft, uint8_t* defaultPinChanged) {
  if (pinInfo0 == nullptr || triesLeft == nullptr || defaultPinChanged == nullptr) return kScardInvalidValue;
  CKeyContext::PinState got;
  const Status r = AnswerQuery(
      ctx,
      [&] {
        CUKey& key = *ctx.UKey();
        uint8_t state = 0;
        Status st = key.GetPinStatus(&got.info0, &got.triesLeft);
        if (st == kOk) st = key.SelectFile(kPinStateFile);
        if (st == kOk) st = ReadExact(key, 0, 1, &state);
        if (st != kOk) return st;
        got.defaultPinChanged = state >> 7;
        ctx.SetKnownPinState(got);
        return kOk;
      },
      [&]() -> std::optional<Status> {
        std::optional<CKeyContext::PinState> known = ctx.KnownPinState();
        if (!known) return std::nullopt;
        got = *known;
        return kOk;
      });
  if (r != kOk) return r;
  *pinInfo0 = got.info0;
  *triesLeft = got.triesLeft;
  *defaultPinChanged = got.defaultPinChanged;
  return kOk;
}

Status VerifyPin(CKeyContext& ctx, const uint8_t* pin, uint32_t pinLength, uint32_t* triesLeft,
                 const Requester& who) {
  if (pinLength > kPinRoom || (pinLength != 0 && pin == nullptr)) return kScardInvalidValue;
  const bool onKeypad = pinLength == 0;
  CUKey& key = *ctx.UKey();
  // One round per keypad entry. The card mutex is let go while a question waits for the customer
  // and taken again for the next entry, which reads the key's state afresh: other requests and
  // processes use the key meanwhile.
  for (;;) {
    CCachedCardMutex guard(ctx.CardMutex());
    uint8_t info0 = 0, tries = 0;
    Status r = key.GetPinStatus(&info0, &tries);
    if (r != kOk) return r;
    KnowTries(ctx, tries);
    // A blocked key says so whether or not the client brought the PIN.
    if (tries == 0) {
      guard.Release();
      ShowLocked(ctx.Ui());
      return kScardChvBlocked;
    }
    // The remembered verification only spares the customer a keypad entry, and only for the client
    // that made it: the PIN was typed for that program, not for whichever asks next. A PIN the
    // client sends is always checked by the key.
    if (onKeypad && ctx.VerifiedFor(who.id)) return kOk;

    uint8_t buffer[kPinRoom] = {};
    if (!onKeypad) std::memcpy(buffer, pin, pinLength);
    uint8_t left = 0;
    {
      ScopedPrompt prompt(ctx.Ui(), kPromptVerifyPin, who);
      if (onKeypad) {
        threads::KeypadWait atKeypad;
        r = key.Verify(buffer, 0, &left);
      } else {
        r = key.Verify(buffer, static_cast<uint8_t>(pinLength), &left);
      }
      Wipe(buffer, sizeof buffer);
      if (triesLeft) *triesLeft = left;
    }
    PinJudged(ctx, r, left);
    if (r == kOk) {
      ctx.Verified(who.id);
      return kOk;
    }
    // A keypad entry cancelled or timed out leaves the key as it was: the manager no longer vouches
    // for a verification, but remembers whose the key may still hold.
    ctx.pinVerified.store(0);
    if (r == kScardChvBlocked) {
      guard.Release();
      if (onKeypad) ShowLocked(ctx.Ui());
      return r;
    }
    if (r != kScardInvalidChv || !onKeypad) return r;
    guard.Release();
    if (left == 0) {
      ShowLocked(ctx.Ui());
      return r;
    }
    if (!OfferRetry(ctx.Ui(), left)) return r;
  }
}

Status ChangePin(CKeyContext& ctx, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                 uint32_t newLength, uint32_t* triesLeft) {
  CCachedCardMutex guard(ctx.CardMutex());
  // The key forgets its verification when its PIN changes; a remembered one would let the old PIN
  // pass VerifyPin afterwards.
  ctx.pinVerified.store(0);
  CUKey& key = *ctx.UKey();
  uint8_t left = 0;
  Status r;
  if (oldLength != 0) {
    // Both PINs with their length bytes travel in one encrypted block of at most 255 bytes.
    if (oldPin == nullptr || (newLength != 0 && newPin == nullptr) || oldLength + newLength + 2 > kNameMax)
      return kScardInvalidValue;
    r = key.ChangePinInCipherMac(oldPin, static_cast<uint8_t>(oldLength), newPin, static_cast<uint8_t>(newLength),
                                 &left);
  } else {
    threads::KeypadWait atKeypad;
    r = key.ChangePinFromKeypad(&left);
  }
  PinJudged(ctx, r, left);
  if (r == kOk) ctx.VerificationEnded();
  if (r == kScardInvalidChv && triesLeft) *triesLeft = left;
  return r;
}

Status ChangePinOnKeypad(CKeyContext& ctx, uint32_t* triesLeft) {
  CCachedCardMutex guard(ctx.CardMutex());
  ctx.pinVerified.store(0);
  CUKey& key = *ctx.UKey();
  uint8_t left = 0;
  Status r;
  {
    threads::KeypadWait atKeypad;
    r = key.ChangePinFromKeypad(&left);
  }
  PinJudged(ctx, r, left);
  if (r == kOk) ctx.VerificationEnded();
  if (r == kScardInvalidChv && triesLeft) *triesLeft = left;
  if (r != kOk) return r;
  r = key.SelectFile(kPinStateFile);
  if (r != kOk) return r;
  const uint8_t changed = 0x80;
  r = key.UpdateBinary(0, &changed, 1);
  if (r == kOk) {
    if (std::optional<CKeyContext::PinState> known = ctx.KnownPinState()) {
      known->defaultPinChanged = 1;
      ctx.SetKnownPinState(*known);
    }
  }
  return r;
}

}  // namespace qx::keyops
