#include "base/bytes.h"

#include <cctype>
#include <cstring>

namespace qx {

std::string ToHex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 0x0F]);
  }
  return s;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool FromHex(const std::string& text, ByteBuffer& out) {
  ByteBuffer result;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = HexValue(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      result.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return false;
  out.swap(result);
  return true;
}

bool CopyToField(char* field, size_t fieldSize, const std::string& text) {
  std::memset(field, 0, fieldSize);
  if (text.size() + 1 > fieldSize) return false;
  std::memcpy(field, text.data(), text.size());
  return true;
}

std::string FieldText(const char* field, size_t fieldSize) {
  const void* nul = std::memchr(field, 0, fieldSize);
  size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : fieldSize;
  return std::string(field, n);
}

}  // namespace qx
