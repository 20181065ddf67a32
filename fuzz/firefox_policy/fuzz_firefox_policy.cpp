// A policies.json from an administrator's folder: whatever it holds, the reader answers without
// reading outside it, and a library it reports is a text the policy gave under SecurityDevices.
#include <cstddef>
#include <cstdint>
#include <string>

#include "browsers/firefox_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string library;
  const qx::browsers::PolicyParse p = qx::browsers::ParseFirefoxPolicy(text, library);
  if (p != qx::browsers::PolicyParse::kEntry && !library.empty()) __builtin_trap();
  if (p == qx::browsers::PolicyParse::kEntry && text.find("SecurityDevices") == std::string::npos) __builtin_trap();
  return 0;
}
