#include "filecrypt/text_codec.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/settings.h"

namespace qx::codec {
namespace {

constexpr const char* kUtf16Native = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

int AnsiCodePage() {
  static const int page = LoadManagerSettings().ansiCodePage;
  return page;
}

// Converts len bytes; the output grows in steps and never beyond maxOut bytes.
bool Convert(const char* to, const char* from, const char* in, size_t len, size_t maxOut, std::string& out) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result;
  result.resize(len * 2 + 16 < maxOut ? len * 2 + 16 : maxOut);
  char* src = const_cast<char*>(in);
  size_t srcLeft = len;
  size_t used = 0;
  bool ok = true;
  for (;;) {
    char* dst = result.data() + used;
    size_t dstLeft = result.size() - used;
    size_t r = ::iconv(cd, srcLeft ? &src : nullptr, srcLeft ? &srcLeft : nullptr, &dst, &dstLeft);
    used = result.size() - dstLeft;
    if (r != static_cast<size_t>(-1) && srcLeft == 0) {
      // Flush a pending shift state.
      char* fdst = result.data() + used;
      size_t fleft = result.size() - used;
      if (::iconv(cd, nullptr, nullptr, &fdst, &fleft) == static_cast<size_t>(-1)) ok = false;
      used = result.size() - fleft;
      break;
    }
    // EILSEQ (no form in the target), EINVAL (cut-off input) and a full bound all fail.
    if (r != static_cast<size_t>(-1) || errno != E2BIG || result.size() >= maxOut) {
      ok = false;
      break;
    }
    size_t grown = result.size() * 2;
    result.resize(grown < maxOut ? grown : maxOut);
  }
  ::iconv_close(cd);
  if (!ok) return false;
  result.resize(used);
  out.swap(result);
  return true;
}

}  // namespace

std::string CodePageName(int codePage) {
  if (codePage == 0) codePage = AnsiCodePage();
  if (codePage == 65001) return "UTF-8";
  if (codePage <= 0) return std::string();
  return "CP" + std::to_string(codePage);
}

bool NarrowToUtf16(int codePage, const char* text, size_t len, std::u16string& out) {
  std::string name = CodePageName(codePage);
  std::string wide;
  if (name.empty() || !Convert(kUtf16Native, name.c_str(), text, len, len * 4 + 16, wide)) return false;
  std::u16string result(wide.size() / 2, u'\0');
  std::memcpy(result.data(), wide.data(), result.size() * 2);
  out.swap(result);
  return true;
}

bool Utf16ToNarrow(int codePage, const std::u16string& text, size_t maxBytes, std::string& out) {
  std::string name = CodePageName(codePage);
  if (name.empty()) return false;
  std::string narrow;
  // Ask for one byte more than allowed so that an over-long result is told apart from a full one.
  if (!Convert(name.c_str(), kUtf16Native, reinterpret_cast<const char*>(text.data()), text.size() * 2, maxBytes + 1,
               narrow) ||
      narrow.size() > maxBytes)
    return false;
  out.swap(narrow);
  return true;
}

bool Utf8ToUtf16(const std::string& text, std::u16string& out) {
  std::string wide;
  if (!Convert(kUtf16Native, "UTF-8", text.data(), text.size(), text.size() * 2 + 16, wide)) return false;
  std::u16string result(wide.size() / 2, u'\0');
  std::memcpy(result.data(), wide.data(), result.size() * 2);
  out.swap(result);
  return true;
}

bool Utf16ToUtf8(const std::u16string& text, std::string& out) {
  return Convert("UTF-8", kUtf16Native, reinterpret_cast<const char*>(text.data()), text.size() * 2,
                 text.size() * 3 + 16, out);
}

}  // namespace qx::codec
