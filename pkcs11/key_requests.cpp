#include "pkcs11/key_requests.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"

namespace qx::p11 {
namespace {

using client::Answer;
using client::CallResult;
using client::Request;

// Time-outs by what the request waits for. Any request may first wait for the key's card mutex while
// another program works the key.
constexpr int kListMs = 5000;        // the key list: no key command
constexpr int kQuickMs = 15000;      // reads of the key's files
constexpr int kCryptoMs = 60000;     // one private-key operation on the key
constexpr int kKeypadMs = 180000;    // the customer typing at the keypad (the key gives up before)
constexpr int kGenerateMs = 180000;  // an RSA 2048 key pair made on the key

template <typename Body>
void NameInto(Body& b, const std::string& container) {
  CopyToField(b.name, sizeof b.name, container);
}

rec::ContainerKey NameAndSpec(const std::string& container, uint32_t keySpec) {
  rec::ContainerKey b{};
  NameInto(b, container);
  b.keySpec = keySpec;
  return b;
}

Outcome Failed() { return Outcome{Outcome::Kind::kFailed, 0}; }

}  // namespace

Outcome KeyRequests::Run(Request& request, Answer& answer, int timeoutMs) {
  if (!keyId_.empty() && !request.SetKeyId(keyId_)) return Failed();
  switch (link_.Call(request, answer, timeoutMs)) {
    case CallResult::kAnswered: break;
    case CallResult::kNoManager: return Outcome{Outcome::Kind::kNoManager, 0};
    case CallResult::kTimeout: return Outcome{Outcome::Kind::kTimeout, 0};
    case CallResult::kFailed: return Failed();
  }
  if (answer.dispatchResult == rec::kDispatchNoKey) return Outcome{Outcome::Kind::kNoKey, 0};
  if (answer.dispatchResult == rec::kDispatchReserved) return Outcome{Outcome::Kind::kReserved, 0};
  if (!answer.HasRecord()) return Failed();
  Status st = answer.status();
  return st == kOk ? Outcome{Outcome::Kind::kOk, 0} : Outcome{Outcome::Kind::kStatus, st};
}

template <typename Body>
Outcome KeyRequests::RunFor(Request& request, Body& body, int timeoutMs) {
  Answer answer;
  Outcome o = Run(request, answer, timeoutMs);
  if (o.ok() && !answer.GetBody(body)) return Failed();
  // Answers may carry secrets (decrypted data); the copy in the answer goes at once.
  if (!answer.raw.empty()) OPENSSL_cleanse(answer.raw.data(), answer.raw.size());
  return o;
}

template <typename Body>
Outcome KeyRequests::Plain(uint8_t code, const Body& body, int timeoutMs) {
  Request r(code, body);
  Answer a;
  return Run(r, a, timeoutMs);
}

Outcome KeyRequests::ListKeys(ManagerLink& link, std::vector<KeyListEntry>& keys) {
  keys.clear();
  KeyRequests any(link, "");
  Request count(rec::kEnumKeys, rec::ListQuery{1, 0});
  rec::KeyListInfo info{};
  Outcome o = any.RunFor(count, info, kListMs);
  if (!o.ok()) return o;
  // The count is bounded by what a list of plugged keys can hold; entries that went away between
  // the count and their turn come back empty and are left out.
  const uint32_t n = std::min<uint32_t>(info.count, 64);
  for (uint32_t i = 0; i < n; ++i) {
    Request one(rec::kEnumKeys, rec::ListQuery{0, i});
    rec::KeyListInfo k{};
    o = any.RunFor(one, k, kListMs);
    if (!o.ok()) return o;
    KeyListEntry e{FieldText(k.keyId, sizeof k.keyId), FieldText(k.label, sizeof k.label),
                   FieldText(k.serial, sizeof k.serial)};
    if (!e.keyId.empty()) keys.push_back(std::move(e));
  }
  return o;
}

Outcome KeyRequests::PinInfo(rec::PinInfo& out) {
  Request r(rec::kGetPinInfo);
  return RunFor(r, out, kQuickMs);
}

Outcome KeyRequests::VerifyPin(const rec::PinBlock& block, uint32_t* triesLeft) {
  Request r(rec::kVerifyPin, block);
  Answer a;
  Outcome o = Run(r, a, block.length == 0 ? kKeypadMs : kQuickMs);
  rec::TriesLeft t{};
  // The tries left come with a wrong PIN; the body of any other failure carries nothing.
  if (triesLeft != nullptr) *triesLeft = (o.kind != Outcome::Kind::kOk && a.GetBody(t)) ? t.tries : 0;
  return o;
}

Outcome KeyRequests::Containers(std::vector<rec::ContainerInfo>& out) {
  out.clear();
  Request count(rec::kEnumContainers, rec::ListQuery{1, 0});
  rec::ContainerInfo info{};
  Outcome o = RunFor(count, info, kQuickMs);
  if (!o.ok()) return o;
  // A key has a handful of container slots; anything beyond is not a key's answer.
  const uint32_t n = std::min<uint32_t>(info.count, 64);
  for (uint32_t i = 0; i < n; ++i) {
    Request one(rec::kEnumContainers, rec::ListQuery{0, i});
    rec::ContainerInfo c{};
    o = RunFor(one, c, kQuickMs);
    if (!o.ok()) return o;
    c.name[sizeof c.name - 1] = '\0';
    out.push_back(c);
  }
  return o;
}

Outcome KeyRequests::RsaPublicKey(const std::string& container, uint32_t keySpec, std::vector<uint8_t>& modulus) {
  Request r(rec::kExportRsaPublicKey, NameAndSpec(container, keySpec));
  rec::RsaPublicKey k{};
  Outcome o = RunFor(r, k, kQuickMs);
  if (!o.ok()) return o;
  if (k.bits == 0 || k.bits % 8 != 0 || k.bits / 8 > sizeof k.modulus) return Failed();
  modulus.assign(k.modulus, k.modulus + k.bits / 8);
  return o;
}

Outcome KeyRequests::EccPublicKey(const std::string& container, uint32_t keySpec, std::array<uint8_t, 64>& point) {
  Request r(rec::kExportEccPublicKey, NameAndSpec(container, keySpec));
  rec::EccPoint p{};
  Outcome o = RunFor(r, p, kQuickMs);
  if (!o.ok()) return o;
  std::memcpy(point.data(), p.first, 32);
  std::memcpy(point.data() + 32, p.second, 32);
  return o;
}

Outcome KeyRequests::Certificate(const std::string& container, uint32_t keySpec, std::vector<uint8_t>& der) {
  Request r(rec::kReadCertificate, NameAndSpec(container, keySpec));
  rec::CertificateOut c{};
  Outcome o = RunFor(r, c, kQuickMs);
  if (!o.ok()) return o;
  if (c.length == 0 || c.length > sizeof c.cert) return Failed();
  der.assign(c.cert, c.cert + c.length);
  return o;
}

namespace {

bool RsaInput(rec::RsaData& b, const std::string& container, uint32_t keySpec, const uint8_t* in, size_t n) {
  if (n > sizeof b.data) return false;
  NameInto(b, container);
  b.keySpec = keySpec;
  if (n != 0) std::memcpy(b.data, in, n);
  b.length = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

Outcome KeyRequests::RsaJob(uint8_t code, const std::string& container, uint32_t keySpec, const uint8_t* in, size_t n,
                            std::vector<uint8_t>& out) {
  rec::RsaData b{};
  if (!RsaInput(b, container, keySpec, in, n)) return Failed();
  Request r(code, b);
  rec::RsaResult res{};
  Outcome o = RunFor(r, res, kCryptoMs);
  if (o.ok() && res.length > sizeof res.data) o = Failed();
  if (o.ok()) out.assign(res.data, res.data + res.length);
  OPENSSL_cleanse(&res, sizeof res);
  return o;
}

Outcome KeyRequests::RsaSign(const std::string& container, uint32_t keySpec, const uint8_t* in, size_t n,
                             std::vector<uint8_t>& out) {
  return RsaJob(rec::kRsaSign, container, keySpec, in, n, out);
}

Outcome KeyRequests::RsaDecrypt(const std::string& container, uint32_t keySpec, const uint8_t* in, size_t n,
                                std::vector<uint8_t>& out) {
  return RsaJob(rec::kRsaPrivateDecrypt, container, keySpec, in, n, out);
}

Outcome KeyRequests::EccSign(const std::string& container, uint32_t keySpec, const uint8_t digest[32],
                             std::array<uint8_t, 64>& rs) {
  rec::EccData b{};
  NameInto(b, container);
  b.keySpec = keySpec;
  std::memcpy(b.data, digest, 32);
  b.length = 32;
  Request r(rec::kEccSign, b);
  rec::EccPoint p{};
  Outcome o = RunFor(r, p, kCryptoMs);
  if (!o.ok()) return o;
  std::memcpy(rs.data(), p.first, 32);
  std::memcpy(rs.data() + 32, p.second, 32);
  return o;
}

Outcome KeyRequests::GenRsaKeyPair(const std::string& container, uint32_t keySpec, uint32_t bits) {
  rec::RsaKeyGen b{};
  NameInto(b, container);
  b.keySpec = keySpec;
  b.bits = bits;
  return Plain(rec::kGenRsaKeyPair, b, kGenerateMs);
}

Outcome KeyRequests::CreateContainer(const std::string& name) {
  rec::ContainerName b{};
  NameInto(b, name);
  return Plain(rec::kCreateContainer, b, kQuickMs);
}

Outcome KeyRequests::WriteCertificate(const std::string& container, uint32_t keySpec, const std::vector<uint8_t>& der) {
  rec::CertificateData b{};
  if (der.empty() || der.size() > sizeof b.cert) return Failed();
  NameInto(b, container);
  b.keySpec = keySpec;
  std::memcpy(b.cert, der.data(), der.size());
  b.certLength = static_cast<uint32_t>(der.size());
  return Plain(rec::kWriteCertificate, b, kQuickMs);
}

Outcome KeyRequests::DeleteContainer(const std::string& name) {
  rec::ContainerName b{};
  NameInto(b, name);
  return Plain(rec::kDeleteContainer, b, kQuickMs);
}

Outcome KeyRequests::Random(uint8_t* out, size_t n) {
  constexpr size_t kMostPerRequest = 32;
  Outcome o{Outcome::Kind::kOk, 0};
  for (size_t done = 0; done < n;) {
    const size_t want = std::min(n - done, kMostPerRequest);
    Request r(rec::kGetRandom, rec::RandomLength{static_cast<uint32_t>(want)});
    rec::Data256 d{};
    o = RunFor(r, d, kQuickMs);
    if (o.ok() && d.length != want) o = Failed();
    if (!o.ok()) return o;
    std::memcpy(out + done, d.data, want);
    OPENSSL_cleanse(&d, sizeof d);
    done += want;
  }
  return o;
}

}  // namespace qx::p11
