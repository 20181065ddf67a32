// The key's screen: a transaction for the customer to confirm, and single lines of text.
#include "keys/key_operations.h"
#include "keys/transaction_display.h"
#include "ukey/screen_text.h"

namespace qx::keyops {

Status ShowTransaction(CKeyContext& ctx, const uint8_t* data, uint32_t length, const Requester& who) {
  // Each command takes the card mutex on its own: the customer's reading time must not keep the
  // key from its other users.
  return qx::ShowTransaction(ctx.Ui(), ctx.UKey(), ctx.CardMutex(), data, length, who);
}

Status ShowTextLine(CKeyContext& ctx, const uint8_t* text, uint32_t length, uint32_t line) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (text == nullptr || length > kScreenLineMax || line >= kScreenLines) return kRefused;
  return WriteScreenLine(ctx.UKey(), text, length, static_cast<int>(line));
}

}  // namespace qx::keyops
