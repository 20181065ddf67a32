#include "support/locale_text.h"

#include <langinfo.h>
#include <strings.h>

#include "support/encodings.h"

namespace qx {
namespace {

TextConversion Convert(const std::string& text, const std::string& from, const std::string& to, std::string& out) {
  std::string utf8, result;
  if (ConvertText(from, "UTF-8", text.data(), text.size(), utf8) &&
      ConvertText("UTF-8", to, utf8.data(), utf8.size(), result)) {
    out.swap(result);
    return {};
  }
  // The whole text failed: the first line that fails on its own names the place.
  size_t line = 1;
  for (size_t start = 0;; ++line) {
    const size_t end = text.find('\n', start);
    const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!ConvertText(from, "UTF-8", piece.data(), piece.size(), utf8)) return {TextFault::kInvalid, line};
    if (!ConvertText("UTF-8", to, utf8.data(), utf8.size(), result)) return {TextFault::kUnconvertible, line};
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {TextFault::kInvalid, line};
}

}  // namespace

std::string LocaleCharset() {
  const char* codeset = ::nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == '\0' || strcasecmp(codeset, "ANSI_X3.4-1968") == 0 ||
      strcasecmp(codeset, "ASCII") == 0 || strcasecmp(codeset, "US-ASCII") == 0)
    return "UTF-8";
  return codeset;
}

TextConversion LocaleToUtf8(const std::string& text, std::string& utf8) {
  return Convert(text, LocaleCharset(), "UTF-8", utf8);
}
TextConversion Utf8ToLocale(const std::string& utf8, std::string& text) {
  return Convert(utf8, "UTF-8", LocaleCharset(), text);
}
TextConversion LocaleToAnsi(const std::string& text, std::string& ansi) {
  return Convert(text, LocaleCharset(), CodePageCharset(0), ansi);
}
TextConversion AnsiToLocale(const std::string& ansi, std::string& text) {
  return Convert(ansi, CodePageCharset(0), LocaleCharset(), text);
}

std::string DescribeFault(const TextConversion& c, const std::string& what, const std::string& from,
                          const std::string& to, bool withLine) {
  std::string where = what + (withLine ? ", line " + std::to_string(c.line) : "");
  switch (c.fault) {
    case TextFault::kNone: return "";
    case TextFault::kInvalid: return where + ": not valid " + from + " text";
    case TextFault::kUnconvertible: return where + ": holds a character that " + to + " cannot hold";
  }
  return where;
}

}  // namespace qx
