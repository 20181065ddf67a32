#pragma once
// The answers to a page, one JSON object each, with the page's request id:
//   {"id": 7, "type": "sign", "ok": true, ...}
//   {"id": 7, "type": "sign", "ok": false, "error": {"code": "pin_wrong", "message": "...", "tries_left": 4}}
#include <string>

#include <nlohmann/json.hpp>

#include "web/catalog.h"
#include "web/errors.h"
#include "web/request.h"
#include "web/signer.h"

namespace qx::web {

const char* TypeName(RequestType t);

// type may be nullptr when the request's type was not read.
std::string ErrorAnswer(const nlohmann::ordered_json& id, const char* type, const WebError& e);
std::string HelloAnswer(const nlohmann::ordered_json& id, bool manager, uint32_t keys);
std::string ListAnswer(const nlohmann::ordered_json& id, const std::vector<CatalogKey>& keys);
std::string SignAnswer(const nlohmann::ordered_json& id, SignAlgorithm algorithm, const SignResult& result);
std::string CancelAnswer(const nlohmann::ordered_json& id, bool cancelled);

}  // namespace qx::web
