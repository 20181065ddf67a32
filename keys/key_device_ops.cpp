// The key's own commands: instructions, blocks, key state, key records and key data.
#include <algorithm>
#include <cstring>

#include "keys/key_operations.h"
#include "keys/key_ops_common.h"

namespace qx::keyops {
namespace {

constexpr size_t kBlockTextField = 70;
constexpr size_t kBlock = 16;
constexpr size_t kBlocksMax = 4;

using PlainCommand = Status (CUKey::*)();

Status RunPlain(CKeyContext& ctx, PlainCommand command) {
  CCachedCardMutex guard(ctx.CardMutex());
  return (ctx.UKey()->*command)();
}

}  // namespace

Status SendInstruction52(CKeyContext& ctx) { return RunPlain(ctx, &CUKey::Instruction52); }
Status SendInstruction52Mode4(CKeyContext& ctx) { return RunPlain(ctx, &CUKey::Instruction52Mode4); }
Status SendInstruction0A(CKeyContext& ctx) { return RunPlain(ctx, &CUKey::Instruction0A); }

Status LoadBlocks(CKeyContext& ctx, const char* text) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (text == nullptr) return kScardInvalidValue;
  const size_t length = strnlen(text, kBlockTextField);
  if (length == 0) return kScardUnexpected;
  if (length % kBlock != 0 || length > kBlock * kBlocksMax) return kScardInvalidValue;
  return ctx.UKey()->LoadBlocksInCipherMac(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length),
                                           static_cast<uint32_t>(length / kBlock));
}

Status ReadKeyState(CKeyContext& ctx, uint8_t* state) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (state == nullptr) return kScardInvalidValue;
  uint8_t value = 0;
  uint16_t sw = 0;
  Status r = ctx.UKey()->GetKeyState(&value, &sw);
  if (r == kOk) *state = value;
  return r;
}

Status WriteKeyRecord(CKeyContext& ctx, const rec::KeyRecord& record) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (record.size >= 256) return kScardUnexpected;
  char name[kTextField] = {};
  // The client may fill the whole field; the key takes a NUL-terminated name.
  std::memcpy(name, record.name, strnlen(record.name, kTextField - 1));
  return ctx.UKey()->PutKeyRecord(record.f0, record.f1, record.f2, record.f3, record.mode, name, record.algSelector,
                                  record.size);
}

Status ReadKeyData(CKeyContext& ctx, uint32_t selector, uint8_t* out, uint32_t capacity, uint32_t* outLength) {
  CCachedCardMutex guard(ctx.CardMutex());
  if (out == nullptr || outLength == nullptr) return kScardInvalidValue;
  const uint8_t kind = selector == 2 ? 1 : selector == 3 ? 2 : 0;
  uint32_t n = 0;
  Status r = ctx.UKey()->GetKeyDataInCipher(kind, out, capacity < kKeyDataMax ? capacity : kKeyDataMax, &n);
  if (r == kOk) *outLength = n;
  return r;
}

}  // namespace qx::keyops
