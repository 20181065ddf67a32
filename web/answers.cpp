#include "web/answers.h"

#include <cstdio>

#include "support/encodings.h"

namespace qx::web {
namespace {

using Json = nlohmann::ordered_json;

Json Head(const nlohmann::ordered_json& id, const char* type, bool ok) {
  Json j = Json::object();
  j["id"] = id;
  if (type != nullptr) j["type"] = type;
  j["ok"] = ok;
  return j;
}

// Text from the key is in its code page; bytes that do not convert are replaced on the way out.
std::string Utf8(const std::string& ansi) {
  std::string utf8;
  return AnsiToUtf8(ansi, utf8) ? utf8 : ansi;
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

const char* KeyName(const CertificateFacts& f) {
  return f.keyType == KeyType::kSm2 ? "SM2" : f.bits == 2048 ? "RSA-2048" : f.bits == 1024 ? "RSA-1024" : "RSA";
}

}  // namespace

const char* TypeName(RequestType t) {
  switch (t) {
    case RequestType::kHello: return "hello";
    case RequestType::kList: return "list";
    case RequestType::kSign: return "sign";
    case RequestType::kCancel: return "cancel";
  }
  return "hello";
}

std::string ErrorAnswer(const nlohmann::ordered_json& id, const char* type, const WebError& e) {
  Json j = Head(id, type, false);
  Json err = Json::object();
  err["code"] = ErrorName(e.code);
  std::string message = e.detail.empty() ? ErrorSentence(e.code) : e.detail;
  if (e.triesLeft >= 0 && e.code == ErrorCode::kPinWrong)
    message += " " + std::to_string(e.triesLeft) + (e.triesLeft == 1 ? " try is left." : " tries are left.");
  err["message"] = message;
  if (e.triesLeft >= 0) err["tries_left"] = e.triesLeft;
  if (e.status != 0) {
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%08X", e.status);
    err["status"] = hex;
  }
  j["error"] = err;
  return Dump(j);
}

std::string HelloAnswer(const nlohmann::ordered_json& id, bool manager, uint32_t keys) {
  Json j = Head(id, "hello", true);
  j["version"] = QXUKEY_VERSION;
  j["manager"] = manager;
  j["keys"] = keys;
  return Dump(j);
}

std::string ListAnswer(const nlohmann::ordered_json& id, const std::vector<CatalogKey>& keys) {
  Json j = Head(id, "list", true);
  Json list = Json::array();
  for (const CatalogKey& k : keys) {
    Json key = Json::object();
    key["key_id"] = k.key.keyId;
    // The manager names a key without label this way.
    key["label"] = Utf8(k.key.label);
    key["serial"] = Utf8(k.key.serial);
    key["busy"] = k.busy;
    Json certs = Json::array();
    for (const CertificateEntry& c : k.certificates) {
      Json cert = Json::object();
      cert["sha1"] = c.facts.sha1;
      cert["subject"] = c.facts.subject;
      cert["issuer"] = c.facts.issuer;
      cert["container"] = Utf8(c.container);
      cert["key_spec"] = c.keySpec;
      cert["key"] = KeyName(c.facts);
      cert["algorithm"] = c.facts.keyType == KeyType::kSm2 ? AlgorithmName(SignAlgorithm::kSm2Sm3)
                                                           : AlgorithmName(SignAlgorithm::kRsaSha256);
      cert["certificate"] = Base64(c.der);
      certs.push_back(cert);
    }
    key["certificates"] = certs;
    list.push_back(key);
  }
  j["keys"] = list;
  return Dump(j);
}

std::string SignAnswer(const nlohmann::ordered_json& id, SignAlgorithm algorithm, const SignResult& result) {
  Json j = Head(id, "sign", true);
  j["algorithm"] = AlgorithmName(algorithm);
  j["signature"] = Base64(result.signature);
  j["certificate"] = Base64(result.certificate);
  j["sha1"] = result.sha1;
  j["key_id"] = result.keyId;
  return Dump(j);
}

std::string CancelAnswer(const nlohmann::ordered_json& id, bool cancelled) {
  Json j = Head(id, "cancel", true);
  j["cancelled"] = cancelled;
  return Dump(j);
}

}  // namespace qx::web
