#include "broker/request_header.h"

#include <climits>

#include "base/bytes.h"

namespace qx {
namespace {

constexpr char kPathPrefix[] = "\\\\?\\";  // two backslashes, a question mark, a backslash
constexpr size_t kPathPrefixLength = 4;
constexpr char kHidClassSuffix[] = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string KeyIdToDevicePath(const std::string& keyId) {
  std::string path = kPathPrefix;
  for (char c : keyId) path.push_back(c == '\\' ? '#' : c);
  path += kHidClassSuffix;
  return path.size() < kTextField ? path : std::string();
}

bool DevicePathToKeyId(const std::string& devicePath, std::string& keyId) {
  size_t hash = devicePath.rfind('#');
  if (hash == std::string::npos || hash < kPathPrefixLength) return false;
  keyId = devicePath.substr(kPathPrefixLength, hash - kPathPrefixLength);
  for (char& c : keyId)
    if (c == '#') c = '\\';
  return true;
}

int32_t ParseSessionNumber(const char* text, size_t max) {
  size_t i = 0;
  while (i < max && text[i] != '\0' && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < max && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < max && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;  // saturates
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace qx
