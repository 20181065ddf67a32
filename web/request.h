#pragma once
// The requests of a bank's page as the extension hands them over: the origin that the browser
// reports for the page, and the page's own request beside it, where nothing the page writes can
// pass for the origin.
//   {"origin": "https://bank.example", "request": {"id": 7, "type": "sign", ...}}
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/errors.h"

namespace qx::web {

enum class RequestType { kHello, kList, kSign, kCancel };

enum class SignAlgorithm {
  kRsaSha256,  // "rsa-sha256": RSA PKCS#1 v1.5 over SHA-256 of the document
  kSm2Sm3,     // "sm2-sm3": SM2 over SM3 of Z and the document, with the default user id
};
const char* AlgorithmName(SignAlgorithm a);

// The longest page request id kept, and the longest document: what the key's transaction holds.
inline constexpr size_t kMaxIdChars = 128;
inline constexpr size_t kMaxDocumentBytes = 2000;
inline constexpr size_t kMaxOriginChars = 512;

// Which certificate signs: by its SHA-1, or by the key, the container and the key pair.
struct CertificateRef {
  bool bySha1 = true;
  std::string sha1;  // 40 lower-case hexadecimal digits
  std::string keyId;
  std::string container;  // UTF-8, as the page names it
  uint32_t keySpec = 0;
};

struct WebRequest {
  nlohmann::ordered_json id;  // a string or an integer; null when the message had none that could be read
  RequestType type = RequestType::kHello;
  std::string origin;
  // sign
  CertificateRef certificate;
  std::string document;  // the UTF-8 bytes that are shown on the key and signed
  SignAlgorithm algorithm = SignAlgorithm::kRsaSha256;
};

// Parses one message. false with fault set (and out.id set when the id could be read) when the
// message is not a request of ours; nothing of it is then acted on.
bool ParseRequest(std::string_view body, WebRequest& out, WebError& fault);

}  // namespace qx::web
