#pragma once
// The requests of the churn test and the answers each may get: every code the manager serves that
// ends without the customer's hands, with the statuses allowed on a key that stays, on the key being
// pulled and plugged, and on the key being reset behind the manager's back; and the keypad
// verifications, each with the way the customer ends the key's wait.
#include <openssl/crypto.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/connection.h"
#include "client/pin_block.h"
#include "records/record_layout.h"

namespace qxchurn {

namespace rec = qx::rec;
using qx::client::Answer;
using qx::client::Request;

inline constexpr char kRsaContainer[] = "QXUKEY-RSA";
inline constexpr char kSm2Container[] = "QXUKEY-SM2";
// A SHA-256 DigestInfo prefix and digest: what a signing client hands the key.
inline const std::vector<uint8_t> kDigestInfo = [] {
  std::vector<uint8_t> d = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                            0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  for (uint8_t i = 0; i < 32; ++i) d.push_back(static_cast<uint8_t>(0xA0 + i));
  return d;
}();
inline const std::vector<uint8_t> kPlain = {'c', 'h', 'u', 'r', 'n', ' ', 'p', 'l', 'a', 'i', 'n'};

// What one key answered before the churn began: every later success must answer the same.
struct KeyFacts {
  std::string keyId;
  std::vector<uint8_t> rsaSignPublic, rsaExchangePublic, sm2Public;  // answer bodies
  std::vector<uint8_t> certs[3];                                     // RSA exchange, RSA signature, SM2
  std::vector<uint8_t> cipher;  // kPlain under the key's RSA exchange key
  uint32_t containers = 0;
};

// The answer body as bytes; empty without a record.
inline std::vector<uint8_t> Body(const Answer& a) {
  if (!a.HasRecord()) return {};
  return std::vector<uint8_t>(a.raw.begin() + rec::kAnswerBodyOffset, a.raw.end());
}

template <typename B>
B BodyAs(const Answer& a) {
  B b{};
  a.GetBody(b);
  return b;
}

inline rec::ContainerKey NameAndSpec(const char* name, uint32_t spec) {
  rec::ContainerKey k{};
  std::strncpy(k.name, name, sizeof k.name - 1);
  k.keySpec = spec;
  return k;
}

inline rec::RsaData RsaInput(uint32_t spec, const std::vector<uint8_t>& data) {
  rec::RsaData d{};
  std::strncpy(d.name, kRsaContainer, sizeof d.name - 1);
  d.keySpec = spec;
  d.length = static_cast<uint32_t>(data.size());
  std::memcpy(d.data, data.data(), data.size());
  return d;
}

inline Request VerifyPinRequest(const std::string& pin) {
  rec::PinBlock b{};
  qx::client::EncryptPinBlock(pin, b);
  Request r(rec::kVerifyPin, b);
  OPENSSL_cleanse(&b, sizeof b);
  return r;
}

inline Request ChangePinRequest(const std::string& oldPin, const std::string& newPin) {
  rec::PinChange c{};
  qx::client::EncryptPinBlock(oldPin, c.oldPin);
  qx::client::EncryptPinBlock(newPin, c.newPin);
  Request r(rec::kChangePin, c);
  OPENSSL_cleanse(&c, sizeof c);
  return r;
}

// Why an answer is wrong, or empty when it is right.
using BodyCheck = std::function<std::string(const Answer&, const KeyFacts&)>;

inline BodyCheck Same(std::vector<uint8_t> KeyFacts::*field) {
  return [field](const Answer& a, const KeyFacts& k) {
    return Body(a) == k.*field ? std::string() : std::string("not the key's answer from before");
  };
}

inline BodyCheck SameCert(int slot) {
  return [slot](const Answer& a, const KeyFacts& k) {
    auto c = BodyAs<rec::CertificateOut>(a);
    if (c.length > sizeof c.cert) return std::string("certificate length beyond its field");
    return std::vector<uint8_t>(c.cert, c.cert + c.length) == k.certs[slot] ? std::string()
                                                                             : std::string("not the key's certificate");
  };
}

enum class PinUse {
  kNone,    // does not present the PIN
  kPin,     // presents the PIN: sent only while the test knows the key's PIN
};

struct Case {
  const char* name;
  std::function<Request(const std::string& pin, const KeyFacts&)> build;
  // Statuses allowed while the key stays plugged and keeps what it held.
  std::vector<qx::Status> steady;
  // Further statuses once the key has been reset behind the manager's back: its containers and
  // PIN are gone from the key, the manager's cached view keeps them until the key is plugged again.
  std::vector<qx::Status> wiped;
  BodyCheck check;  // for status 0
  PinUse pin = PinUse::kNone;
  bool noRecord = false;  // ping: answered by the dispatch result alone
};

using qx::kOk;
// A signature uses up the verified PIN, whoever signed: another client's signature between this
// client's verification and its own signature leaves the key unverified.
inline constexpr qx::Status kUnverified = qx::kScardSecurityViolation;
// A wiped key still holds the files of its key pairs, empty: what the manager reads or computes with
// them is no key at all, an unexpected answer. (Certificates and containers come from the manager's
// cached view and stay as they were.)
inline const std::vector<qx::Status> kEmptiedPair = {qx::kScardUnexpected};

inline std::vector<Case> ChurnCases() {
  using K = const KeyFacts&;
  using P = const std::string&;
  return {
      {"hello", [](P, K) { return Request(rec::kHello); }, {kOk}, {},
       [](const Answer& a, K) { return BodyAs<rec::ManagerToken>(a).token != 0 ? "" : "token 0"; }},
      {"ping", [](P, K) { return Request(rec::kPing); }, {kOk}, {}, nullptr, PinUse::kNone, true},
      {"count-keys", [](P, K) { return Request(rec::kEnumKeys, rec::ListQuery{1, 0}); }, {kOk}, {},
       [](const Answer& a, K) {
         uint32_t n = BodyAs<rec::KeyListInfo>(a).count;
         return n == 1 || n == 2 ? "" : "key count not 1 or 2";
       }},
      {"pin-info", [](P, K) { return Request(rec::kGetPinInfo); }, {kOk}, {}, nullptr},
      {"verify-pin", [](P pin, K) { return VerifyPinRequest(pin); }, {kOk}, {}, nullptr, PinUse::kPin},
      {"change-pin-to-itself", [](P pin, K) { return ChangePinRequest(pin, pin); }, {kOk}, {}, nullptr,
       PinUse::kPin},
      {"container-count", [](P, K) { return Request(rec::kEnumContainers, rec::ListQuery{1, 0}); }, {kOk}, {},
       [](const Answer& a, K k) {
         return BodyAs<rec::ContainerInfo>(a).count == k.containers ? "" : "container count changed";
       }},
      {"container-0", [](P, K) { return Request(rec::kEnumContainers, rec::ListQuery{0, 0}); }, {kOk}, {},
       [](const Answer& a, K) {
         return std::strcmp(BodyAs<rec::ContainerInfo>(a).name, kRsaContainer) == 0 ? "" : "another container";
       }},
      {"export-rsa-signature",
       [](P, K) { return Request(rec::kExportRsaPublicKey, NameAndSpec(kRsaContainer, qx::kKeySpecSignature)); },
       {kOk}, kEmptiedPair, Same(&KeyFacts::rsaSignPublic)},
      {"export-rsa-exchange",
       [](P, K) { return Request(rec::kExportRsaPublicKey, NameAndSpec(kRsaContainer, qx::kKeySpecExchange)); },
       {kOk}, kEmptiedPair, Same(&KeyFacts::rsaExchangePublic)},
      {"export-sm2",
       [](P, K) { return Request(rec::kExportEccPublicKey, NameAndSpec(kSm2Container, qx::kKeySpecSignature)); },
       {kOk}, kEmptiedPair, Same(&KeyFacts::sm2Public)},
      {"read-cert-exchange",
       [](P, K) { return Request(rec::kReadCertificate, NameAndSpec(kRsaContainer, qx::kKeySpecExchange)); },
       {kOk}, {}, SameCert(0)},
      {"read-cert-signature",
       [](P, K) { return Request(rec::kReadCertificate, NameAndSpec(kRsaContainer, qx::kKeySpecSignature)); },
       {kOk}, {}, SameCert(1)},
      {"read-cert-sm2",
       [](P, K) { return Request(rec::kReadCertificate, NameAndSpec(kSm2Container, qx::kKeySpecSignature)); },
       {kOk}, {}, SameCert(2)},
      {"rsa-sign", [](P, K) { return Request(rec::kRsaSign, RsaInput(qx::kKeySpecSignature, kDigestInfo)); },
       {kOk, kUnverified}, kEmptiedPair, nullptr},
      {"rsa-decrypt", [](P, K k) { return Request(rec::kRsaPrivateDecrypt, RsaInput(qx::kKeySpecExchange, k.cipher)); },
       {kOk, kUnverified}, kEmptiedPair,
       [](const Answer& a, K) {
         auto r = BodyAs<rec::RsaResult>(a);
         return r.length == kPlain.size() && std::memcmp(r.data, kPlain.data(), kPlain.size()) == 0
                    ? ""
                    : "not the plain text";
       }},
      {"sm2-sign",
       [](P, K) {
         rec::EccData d{};
         std::strncpy(d.name, kSm2Container, sizeof d.name - 1);
         d.keySpec = qx::kKeySpecSignature;
         d.length = 32;
         std::memcpy(d.data, kDigestInfo.data() + 19, 32);
         return Request(rec::kEccSign, d);
       },
       {kOk, kUnverified}, kEmptiedPair, nullptr},
      {"random", [](P, K) { return Request(rec::kGetRandom, rec::RandomLength{16}); }, {kOk}, {}, nullptr},
      {"key-state", [](P, K) { return Request(rec::kReadKeyState); }, {kOk}, {}, nullptr},
      {"wait-key-idle", [](P, K) { return Request(rec::kWaitKeyIdle, rec::MediumData{}); }, {kOk}, {}, nullptr},
      {"screen-line",
       [](P, K) {
         rec::ScreenLine l{};
         std::memcpy(l.text, "CHURN", 5);
         l.length = 5;
         l.line = 1;
         return Request(rec::kShowTextLine, l);
       },
       {kOk}, {}, nullptr},
      {"screen-clear", [](P, K) { return Request(rec::kSendInstruction52); }, {kOk}, {}, nullptr},
  };
}

// A verification with the PIN typed on the key's keypad: the empty block the client sends for it.
inline Request KeypadVerifyRequest() { return Request(rec::kVerifyPin, rec::PinBlock{}); }

// How a keypad verification ends; the index of its case in KeypadCases.
enum KeypadEnd { kTyped, kCancelled, kLeftUntilPulled, kRemembered };

inline std::vector<Case> KeypadCases() {
  using K = const KeyFacts&;
  using P = const std::string&;
  auto build = [](P, K) { return KeypadVerifyRequest(); };
  return {
      {"keypad-verify-typed", build, {kOk}, {}, nullptr},
      {"keypad-verify-cancelled", build, {qx::kScardCancelledByUser}, {}, nullptr},
      // Pulled while it waits: only the answers of a pulled key (its wait is ended as cancelled).
      {"keypad-verify-left-until-pulled", build, {}, {}, nullptr},
      // Another client verified the key first: the manager spares the customer the keypad.
      {"keypad-verify-remembered", build, {kOk}, {}, nullptr},
  };
}

}  // namespace qxchurn
