#include "web/request.h"

#include <algorithm>

namespace qx::web {
namespace {

using Json = nlohmann::ordered_json;

bool Fail(WebError& fault, std::string text) {
  fault = ErrorOf(ErrorCode::kBadRequest, std::move(text));
  return false;
}

// A string field of at most max bytes; absent gives false with the fault naming it.
bool StringField(const Json& obj, const char* name, size_t max, std::string& out, WebError& fault) {
  auto it = obj.find(name);
  if (it == obj.end()) return Fail(fault, std::string("\"") + name + "\" is missing.");
  if (!it->is_string()) return Fail(fault, std::string("\"") + name + "\" must be a string.");
  const std::string& s = it->get_ref<const std::string&>();
  if (s.size() > max)
    return Fail(fault, std::string("\"") + name + "\" is longer than " + std::to_string(max) + " bytes.");
  out = s;
  return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ParseCertificate(const Json& req, CertificateRef& ref, WebError& fault) {
  auto it = req.find("certificate");
  if (it == req.end()) return Fail(fault, "\"certificate\" is missing.");
  const Json& c = *it;
  if (!c.is_object()) return Fail(fault, "\"certificate\" must be an object.");
  if (c.contains("sha1")) {
    ref.bySha1 = true;
    if (!StringField(c, "sha1", 64, ref.sha1, fault)) return false;
    // Written with or without colons, as certificate viewers show it.
    ref.sha1.erase(std::remove(ref.sha1.begin(), ref.sha1.end(), ':'), ref.sha1.end());
    if (ref.sha1.size() != 40 || !std::all_of(ref.sha1.begin(), ref.sha1.end(), IsHexDigit))
      return Fail(fault, "\"certificate.sha1\" must be 40 hexadecimal digits.");
    std::transform(ref.sha1.begin(), ref.sha1.end(), ref.sha1.begin(),
                   [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch); });
    return true;
  }
  ref.bySha1 = false;
  if (!StringField(c, "key_id", 259, ref.keyId, fault) || !StringField(c, "container", 255, ref.container, fault))
    return false;
  auto spec = c.find("key_spec");
  if (spec == c.end()) return Fail(fault, "\"certificate\" needs \"sha1\", or \"key_id\", \"container\" and \"key_spec\".");
  if (!spec->is_number_unsigned() || (spec->get<uint64_t>() != 1 && spec->get<uint64_t>() != 2))
    return Fail(fault, "\"certificate.key_spec\" must be 2 (signature) or 1 (exchange).");
  ref.keySpec = static_cast<uint32_t>(spec->get<uint64_t>());
  if (ref.container.empty()) return Fail(fault, "\"certificate.container\" is empty.");
  return true;
}

bool ParseSign(const Json& req, WebRequest& out, WebError& fault) {
  if (!ParseCertificate(req, out.certificate, fault)) return false;
  if (!StringField(req, "document", kMaxDocumentBytes, out.document, fault)) return false;
  if (out.document.empty()) return Fail(fault, "\"document\" is empty.");
  std::string alg;
  if (!StringField(req, "algorithm", 32, alg, fault)) return false;
  if (alg == "rsa-sha256") {
    out.algorithm = SignAlgorithm::kRsaSha256;
  } else if (alg == "sm2-sm3") {
    out.algorithm = SignAlgorithm::kSm2Sm3;
  } else {
    return Fail(fault, "\"algorithm\" must be \"rsa-sha256\" or \"sm2-sm3\".");
  }
  return true;
}

}  // namespace

const char* AlgorithmName(SignAlgorithm a) { return a == SignAlgorithm::kSm2Sm3 ? "sm2-sm3" : "rsa-sha256"; }

bool ParseRequest(std::string_view body, WebRequest& out, WebError& fault) {
  out = WebRequest{};
  // Text that is not UTF-8 is no JSON either: the parser refuses it.
  const Json msg = Json::parse(body.begin(), body.end(), nullptr, false);
  if (msg.is_discarded()) return Fail(fault, "The message is not JSON.");
  if (!msg.is_object()) return Fail(fault, "The message is not a JSON object.");
  auto req = msg.find("request");
  if (req == msg.end() || !req->is_object()) return Fail(fault, "The message holds no request object.");

  auto id = req->find("id");
  if (id != req->end()) {
    if (id->is_string() && id->get_ref<const std::string&>().size() <= kMaxIdChars) {
      out.id = *id;
    } else if (id->is_number_integer()) {
      out.id = *id;
    } else {
      return Fail(fault, "\"id\" must be an integer or a string of at most 128 bytes.");
    }
  } else {
    return Fail(fault, "\"id\" is missing.");
  }
  if (!StringField(msg, "origin", kMaxOriginChars, out.origin, fault)) return false;

  std::string type;
  if (!StringField(*req, "type", 16, type, fault)) return false;
  if (type == "hello") {
    out.type = RequestType::kHello;
  } else if (type == "list") {
    out.type = RequestType::kList;
  } else if (type == "cancel") {
    out.type = RequestType::kCancel;
  } else if (type == "sign") {
    out.type = RequestType::kSign;
    return ParseSign(*req, out, fault);
  } else {
    return Fail(fault, "Unknown request type \"" + type + "\".");
  }
  return true;
}

}  // namespace qx::web
