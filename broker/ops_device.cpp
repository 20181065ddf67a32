// The request codes of the key as a device: plain instructions, its state and records, its screen.
#include "broker/op_table.h"
#include "keys/key_operations.h"

namespace qx::ops {
namespace {

using namespace rec;

Status SendInstruction52(CKeyContext& ctx) { return keyops::SendInstruction52(ctx); }
Status SendInstruction52Mode4(CKeyContext& ctx) { return keyops::SendInstruction52Mode4(ctx); }
Status SendInstruction0A(CKeyContext& ctx) { return keyops::SendInstruction0A(ctx); }

Status LoadBlocks(CKeyContext& ctx, BlockText& b) { return keyops::LoadBlocks(ctx, Text(b.text).s); }

Status ReadKeyState(CKeyContext& ctx, ByteResult& out) { return keyops::ReadKeyState(ctx, &out.value); }

// Returns once no other thread or process holds the key.
Status WaitIdle(CKeyContext& ctx) {
  if (ctx.CardMutex() != nullptr) {
    CCachedCardMutex wait(ctx.CardMutex());
  }
  return kOk;
}

Status WaitIdleWithData(CKeyContext& ctx, LargeData&, RsaResult& out) {
  out.length = 500;
  return WaitIdle(ctx);
}

Status WaitIdleMedium(CKeyContext& ctx, MediumData&) { return WaitIdle(ctx); }

Status ShowTransaction(CKeyContext& ctx, const Requester& who, TransactionText& b) {
  return keyops::ShowTransaction(ctx, b.data, b.length, who);
}

Status ShowTextLine(CKeyContext& ctx, ScreenLine& b) { return keyops::ShowTextLine(ctx, b.text, b.length, b.line); }

Status WriteKeyRecord(CKeyContext& ctx, KeyRecord& b) { return keyops::WriteKeyRecord(ctx, b); }

// The selector is optional: a request without it reads selector 0.
void ReadKeyDataRow(const Call& c) {
  uint32_t selector = 0;
  if (c.count >= kMinRequest<DataSelector>) std::memcpy(&selector, c.request + kHeaderSize, sizeof selector);
  Data260 out{};
  Status st = c.count >= kHeaderSize ? keyops::ReadKeyData(c.ctx, selector, out.data, sizeof out.data, &out.length)
                                     : kRefused;
  Pack(c.header, st, out, c.answer, c.length);
  Wipe(&out, sizeof out);
}

constexpr Row kRows[] = {
    MakeRow<None, None, SendInstruction52>(kSendInstruction52),
    MakeRow<BlockText, None, LoadBlocks>(kLoadBlocks),
    MakeRow<None, None, SendInstruction52Mode4>(kSendInstruction52Mode4),
    MakeRow<None, ByteResult, ReadKeyState>(kReadKeyState),
    MakeRow<LargeData, RsaResult, WaitIdleWithData>(kWaitKeyIdleData),
    MakeRow<MediumData, None, WaitIdleMedium>(kWaitKeyIdle),
    MakeRow<None, None, SendInstruction0A>(kSendInstruction0A),
    MakeRow<TransactionText, None, ShowTransaction>(kShowTransaction),
    MakeRow<ScreenLine, None, ShowTextLine>(kShowTextLine),
    MakeRow<KeyRecord, None, WriteKeyRecord>(kWriteKeyRecord),
    // The selector being optional, the row has no body the request must hold.
    MakeRow<None, Data260>(kReadKeyData, ReadKeyDataRow),
};

}  // namespace

std::span<const Row> DeviceRows() { return kRows; }

}  // namespace qx::ops
