#include "web/key_calls.h"

#include <algorithm>

#include "base/bytes.h"

namespace qx::web {
namespace {

using client::Answer;
using client::CallResult;
using client::Request;

// No key holds more: anything beyond is not a manager's answer.
constexpr uint32_t kMaxKeys = 64;
constexpr uint32_t kMaxContainers = 64;

rec::ContainerKey NameAndSpec(const std::string& container, uint32_t keySpec) {
  rec::ContainerKey b{};
  CopyToField(b.name, sizeof b.name, container);
  b.keySpec = keySpec;
  return b;
}

Reply Failed() { return Reply{Reply::Kind::kFailed, 0}; }

}  // namespace

Reply KeyCalls::Run(Request& request, Answer& answer, int timeoutMs) {
  if (!keyId_.empty() && !request.SetKeyId(keyId_)) return Failed();
  switch (line_.Call(request, answer, timeoutMs)) {
    case CallResult::kAnswered: break;
    case CallResult::kNoManager: return Reply{Reply::Kind::kNoManager, 0};
    case CallResult::kTimeout: return Reply{Reply::Kind::kTimeout, 0};
    case CallResult::kFailed: return Failed();
  }
  if (answer.dispatchResult == rec::kDispatchNoKey) return Reply{Reply::Kind::kNoKey, 0};
  if (answer.dispatchResult == rec::kDispatchReserved) return Reply{Reply::Kind::kReserved, 0};
  if (!answer.HasRecord()) return Failed();
  const Status st = answer.status();
  return st == kOk ? Reply{Reply::Kind::kOk, 0} : Reply{Reply::Kind::kStatus, st};
}

template <typename Body>
Reply KeyCalls::RunFor(Request& request, Body& body, int timeoutMs) {
  Answer answer;
  Reply r = Run(request, answer, timeoutMs);
  if (r.ok() && !answer.GetBody(body)) return Failed();
  return r;
}

Reply KeyCalls::ListKeys(KeyLine& line, uint32_t& count, std::vector<KeyEntry>* keys) {
  KeyCalls any(line, "");
  Request first(rec::kEnumKeys, rec::ListQuery{1, 0});
  rec::KeyListInfo info{};
  Reply r = any.RunFor(first, info, kListMs);
  count = r.ok() ? std::min(info.count, kMaxKeys) : 0;
  if (!r.ok() || keys == nullptr) return r;
  keys->clear();
  for (uint32_t i = 0; i < count; ++i) {
    Request one(rec::kEnumKeys, rec::ListQuery{0, i});
    rec::KeyListInfo k{};
    r = any.RunFor(one, k, kListMs);
    if (!r.ok()) return r;
    // A key that went between the count and its turn comes back without id and is left out.
    KeyEntry e{FieldText(k.keyId, sizeof k.keyId), FieldText(k.label, sizeof k.label),
               FieldText(k.serial, sizeof k.serial)};
    if (!e.keyId.empty()) keys->push_back(std::move(e));
  }
  count = static_cast<uint32_t>(keys->size());
  return r;
}

Reply KeyCalls::Containers(std::vector<rec::ContainerInfo>& out) {
  out.clear();
  Request first(rec::kEnumContainers, rec::ListQuery{1, 0});
  rec::ContainerInfo info{};
  Reply r = RunFor(first, info, kQuickMs);
  if (!r.ok()) return r;
  const uint32_t n = std::min(info.count, kMaxContainers);
  for (uint32_t i = 0; i < n; ++i) {
    Request one(rec::kEnumContainers, rec::ListQuery{0, i});
    rec::ContainerInfo c{};
    r = RunFor(one, c, kQuickMs);
    if (!r.ok()) return r;
    c.name[sizeof c.name - 1] = '\0';
    out.push_back(c);
  }
  return r;
}

Reply KeyCalls::Certificate(const std::string& container, uint32_t keySpec, std::vector<uint8_t>& der) {
  Request r(rec::kReadCertificate, NameAndSpec(container, keySpec));
  rec::CertificateOut c{};
  Reply o = RunFor(r, c, kQuickMs);
  if (!o.ok()) return o;
  if (c.length == 0 || c.length > sizeof c.cert) return Failed();
  der.assign(c.cert, c.cert + c.length);
  return o;
}

Reply KeyCalls::Reserve() {
  Request r(rec::kReserveKey);
  Answer a;
  return Run(r, a, kQuickMs);
}

Reply KeyCalls::Release() {
  Request r(rec::kReleaseKey);
  Answer a;
  return Run(r, a, kQuickMs);
}

Reply KeyCalls::ShowTransaction(const std::string& document) {
  rec::TransactionText t{};
  if (document.size() > sizeof t.data) return Reply{Reply::Kind::kStatus, kScardInvalidValue};
  std::copy(document.begin(), document.end(), t.data);
  t.length = static_cast<uint32_t>(document.size());
  Request r(rec::kShowTransaction, t);
  // A note the manager cannot take (too long) leaves the request as it was.
  r.SetRequesterNote(note_);
  Answer a;
  return Run(r, a, kShowMs);
}

Reply KeyCalls::VerifyPinOnKeypad(uint32_t& triesLeft) {
  // A block of length 0: the key collects the PIN from its own keypad.
  rec::PinBlock block{};
  Request r(rec::kVerifyPin, block);
  r.SetRequesterNote(note_);
  Answer a;
  Reply o = Run(r, a, kKeypadMs);
  rec::TriesLeft t{};
  // The tries left come with a wrong PIN; the body of any other failure carries nothing.
  triesLeft = (o.kind == Reply::Kind::kStatus && a.GetBody(t)) ? t.tries : 0;
  return o;
}

Reply KeyCalls::RsaSign(const std::string& container, uint32_t keySpec, const std::vector<uint8_t>& in,
                        std::vector<uint8_t>& signature) {
  rec::RsaData b{};
  if (in.size() > sizeof b.data) return Reply{Reply::Kind::kStatus, kScardInvalidValue};
  CopyToField(b.name, sizeof b.name, container);
  b.keySpec = keySpec;
  std::copy(in.begin(), in.end(), b.data);
  b.length = static_cast<uint32_t>(in.size());
  Request r(rec::kRsaSign, b);
  rec::RsaResult out{};
  Reply o = RunFor(r, out, kCryptoMs);
  if (!o.ok()) return o;
  if (out.length == 0 || out.length > sizeof out.data) return Failed();
  signature.assign(out.data, out.data + out.length);
  return o;
}

Reply KeyCalls::EccSign(const std::string& container, uint32_t keySpec, const uint8_t digest[32],
                        std::array<uint8_t, 64>& rs) {
  rec::EccData b{};
  CopyToField(b.name, sizeof b.name, container);
  b.keySpec = keySpec;
  std::copy(digest, digest + 32, b.data);
  b.length = 32;
  Request r(rec::kEccSign, b);
  rec::EccPoint p{};
  Reply o = RunFor(r, p, kCryptoMs);
  if (!o.ok()) return o;
  if (p.bits != 256) return Failed();
  std::copy(p.first, p.first + 32, rs.begin());
  std::copy(p.second, p.second + 32, rs.begin() + 32);
  return o;
}

}  // namespace qx::web
