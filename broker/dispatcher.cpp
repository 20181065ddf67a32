#include "broker/dispatcher.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "broker/dispatch_ops.h"
#include "broker/op_table.h"
#include "broker/records.h"
#include "platform/msgbus.h"
#include "platform/process.h"
#include "base/bytes.h"
#include "records/requester_note.h"

namespace qx {
namespace {

constexpr char kEmptyLabel[] = "AKey";

// Who sent the request. The program's name and the client's note are only shown by the keypad
// prompts, so they are looked up for the requests that may open one.
Requester RequesterOf(const ClientId& sender, uint8_t code, const uint8_t* request, size_t count) {
  Requester who;
  who.id = sender;
  if (code != rec::kVerifyPin && code != rec::kShowTransaction) return who;
  if (sender.pid > 0) {
    std::string program = process::ExecutableNameOf(sender.pid);
    // The name is the sender's only while the pid still names the process that sent.
    if (ClientIdOf(sender.pid) == sender) who.program = std::move(program);
  }
  if (const ops::Row* row = ops::FindRow(code))
    rec::ReadRequesterNote(request, count, rec::kHeaderSize + row->bodySize, who.note);
  return who;
}

}  // namespace

CDispatcher::CDispatcher(CKeyList& keys, uint32_t token, ReplySender sender)
    : keys_(keys), token_(token != 0 ? token : static_cast<uint32_t>(::getpid())), sender_(std::move(sender)) {
  if (!sender_)
    sender_ = [this](const std::string& replyClass, uint32_t dispatchResult, uint32_t tag, const uint8_t* data,
                     uint32_t length) { replyWindows_.Send(replyClass, dispatchResult, tag, data, length); };
}

void CDispatcher::Dispatch(const uint8_t* request, size_t count, const ClientId& sender) {
  if (request == nullptr) count = 0;
  rec::RequestHeader header{};
  if (count != 0) std::memcpy(&header, request, count < rec::kHeaderSize ? count : rec::kHeaderSize);
  uint8_t answer[rec::kAnswerCapacity] = {};
  uint32_t length = rec::kAnswerCapacity;

  // An empty class would name any window at all; such a request cannot be answered.
  const std::string replyClass = FieldText(header.replyClass, sizeof header.replyClass);
  auto reply = [&](uint32_t result) {
    if (!replyClass.empty()) sender_(replyClass, result, header.tag, answer, length);
    rec::Wipe(answer, sizeof answer);
  };
  const uint8_t code = header.code;

  if (code == rec::kEnumKeys) {
    rec::KeyListInfo info{};
    Status st = kScardInvalidValue;  // a request without mode and index
    if (count >= rec::kMinRequest<rec::ListQuery>) {
      rec::ListQuery query;
      std::memcpy(&query, request + rec::kHeaderSize, sizeof query);
      uint32_t n = query.index;
      if ((query.mode & 0xFF) != 0) {
        n = 0;
        st = keys_.Walk(&n, false, nullptr, nullptr, nullptr);
        info.count = n;
      } else {
        char path[kTextField] = {};
        st = keys_.Walk(&n, true, path, info.label, info.serial);
        std::string keyId;
        if (st == kOk && path[0] != '\0') {
          if (info.label[0] == '\0') std::memcpy(info.label, kEmptyLabel, sizeof kEmptyLabel);
          if (DevicePathToKeyId(FieldText(path, sizeof path), keyId)) CopyToField(info.keyId, sizeof info.keyId, keyId);
        }
      }
    }
    rec::Pack(header, st, info, answer, &length);
    reply(rec::kDispatchRan);
    return;
  }

  // The context stays alive for the whole request even if the key is removed meanwhile.
  std::shared_ptr<CKeyContext> ctx;
  const std::string keyId = FieldText(header.keyId, sizeof header.keyId);
  if (keyId.empty()) {
    ctx = keys_.FirstEntry();
  } else {
    std::string path = KeyIdToDevicePath(keyId);
    if (!path.empty()) ctx = keys_.Find(path.c_str());
  }
  if (!ctx) {
    reply(rec::kDispatchNoKey);
    return;
  }

  const int32_t session = ParseSessionNumber(header.replyClass + rec::kSessionOffsetInClass,
                                             sizeof header.replyClass - rec::kSessionOffsetInClass);
  if (ctx->reserved.load() != 0 && ctx->holder.load() != session) {
    reply(rec::kDispatchReserved);
    return;
  }

  switch (code) {
    case rec::kPing:
      reply(rec::kDispatchRan);
      return;
    case rec::kHello: {
      rec::ManagerToken token{token_};
      rec::Pack(header, count >= rec::kHeaderSize ? kOk : kRefused, token, answer, &length);
      break;
    }
    case rec::kReserveKey:
    case rec::kReleaseKey: {
      Status st = kRefused;
      if (count >= rec::kHeaderSize) {
        std::lock_guard g(ctx->reservationLock);
        // Another session may have taken the key since the check above.
        if (ctx->reserved.load() != 0 && ctx->holder.load() != session) {
          reply(rec::kDispatchReserved);
          return;
        }
        // Ordered so that a concurrent check never sees the key reserved for a holder it does not have.
        if (code == rec::kReserveKey) {
          ctx->holder.store(session);
          ctx->reserved.store(1);
        } else {
          ctx->reserved.store(0);
          ctx->holder.store(0);
        }
        st = kOk;
      }
      rec::PackNoBody(header, st, answer, &length);
      break;
    }
    default:
      if (!RunOperation(*ctx, code, request, count, header, answer, &length, RequesterOf(sender, code, request, count)))
        return;  // not in the table
      break;
  }
  reply(rec::kDispatchRan);
}

}  // namespace qx
