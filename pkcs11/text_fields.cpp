#include "pkcs11/text_fields.h"

#include <algorithm>
#include <cstring>

#include "support/encodings.h"

namespace qx::p11 {
namespace {

std::string Charset(int codePage) { return CodePageCharset(codePage == 0 ? 936 : codePage); }

}  // namespace

void PadField(unsigned char* field, size_t n, const std::string& utf8) {
  std::memset(field, ' ', n);
  size_t len = std::min(utf8.size(), n);
  // Back up to the start of a character when the cut falls inside one.
  if (len < utf8.size()) {
    while (len > 0 && (static_cast<unsigned char>(utf8[len]) & 0xC0) == 0x80) --len;
  }
  std::memcpy(field, utf8.data(), len);
}

std::string KeyTextToUtf8(const std::string& ansi, int codePage) {
  std::string utf8;
  if (ConvertText(Charset(codePage), "UTF-8", ansi.data(), ansi.size(), utf8)) return utf8;
  utf8.clear();
  for (char c : ansi) utf8.push_back((static_cast<unsigned char>(c) < 0x80 && c != '\0') ? c : '?');
  return utf8;
}

bool Utf8ToKeyText(const std::string& utf8, int codePage, std::string& ansi) {
  return ConvertText("UTF-8", Charset(codePage), utf8.data(), utf8.size(), ansi);
}

}  // namespace qx::p11
