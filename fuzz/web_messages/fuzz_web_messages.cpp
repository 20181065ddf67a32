// Any bytes as the stream of a port: every message is read whole or passed over without reading
// outside the input, every request taken or refused with an answer that is JSON within the browsers'
// limit and carries the id the request had.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "web/answers.h"
#include "web/framing.h"
#include "web/origin.h"
#include "web/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx::web;
  static const OriginRules rules{{"https://bank.example", "http://127.0.0.1:8000"}, true};
  size_t at = 0;
  const ReadFn read = [&](uint8_t* buf, size_t n) -> long {
    // Pieces of varying size, as pipes hand them out.
    const size_t k = std::min({n, size - at, size_t{1} + (at % 7) * 613});
    std::memcpy(buf, data + at, k);
    at += k;
    return static_cast<long>(k);
  };
  for (int messages = 0; messages < 64; ++messages) {
    std::string body;
    uint32_t declared = 0;
    const ReadResult r = ReadMessage(read, body, declared);
    if (r == ReadResult::kTooLarge) {
      if (declared <= kMaxRequestBytes) __builtin_trap();
      continue;
    }
    if (r != ReadResult::kMessage) break;
    if (body.size() != declared || at > size) __builtin_trap();
    WebRequest request;
    WebError fault;
    std::string answer;
    if (!ParseRequest(body, request, fault)) {
      if (fault.code != ErrorCode::kBadRequest) __builtin_trap();
      answer = ErrorAnswer(request.id, nullptr, fault);
    } else if (!OriginAllowed(rules, request.origin)) {
      answer = ErrorAnswer(request.id, TypeName(request.type), ErrorOf(ErrorCode::kOriginNotAllowed));
    } else {
      if (request.type == RequestType::kSign &&
          (request.document.empty() || request.document.size() > kMaxDocumentBytes))
        __builtin_trap();
      answer = CancelAnswer(request.id, false);
    }
    const auto parsed = nlohmann::ordered_json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed["id"] != request.id) __builtin_trap();
    std::string frame;
    if (!FrameAnswer(answer, frame)) __builtin_trap();
  }
  return 0;
}
