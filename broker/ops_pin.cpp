// The PIN's request codes.
#include "broker/op_table.h"
#include "keys/key_operations.h"

namespace qx::ops {
namespace {

using namespace rec;

Status GetPinInfo(CKeyContext& ctx, PinInfo& out) {
  uint8_t info0 = 0, tries = 0, changed = 0;
  Status st = keyops::GetPinInfo(ctx, &info0, &tries, &changed);
  out.info0 = info0;
  out.triesLeft = tries;
  out.defaultPinChanged = changed;
  return st;
}

Status VerifyPin(CKeyContext& ctx, const Requester& who, PinBlock& b, TriesLeft& out) {
  return keyops::VerifyPin(ctx, b.pin, b.length, &out.tries, who);
}

Status ChangePin(CKeyContext& ctx, PinChange& b, TriesLeft& out) {
  return keyops::ChangePin(ctx, b.oldPin.pin, b.oldPin.length, b.newPin.pin, b.newPin.length, &out.tries);
}

constexpr Row kRows[] = {
    MakeRow<None, PinInfo, GetPinInfo>(kGetPinInfo),
    MakeRow<PinBlock, TriesLeft, VerifyPin>(kVerifyPin),
    MakeRow<PinChange, TriesLeft, ChangePin>(kChangePin),
};

}  // namespace

std::span<const Row> PinRows() { return kRows; }

}  // namespace qx::ops
