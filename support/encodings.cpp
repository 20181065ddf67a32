/*
 * Converts text between UTF-16 in native byte order, UTF-8 and code pages through iconv, with
 * ConvertText as the one path every conversion takes. It opens a converter per call, converts in 1
 * KiB chunks, flushes, and fails on the first invalid, unconvertible or cut character. Code page 0
 * resolves to the ANSI page, read once from the manager settings. The C-style AnsiToWide and
 * WideToAnsi and the CTools helpers wrap these with fixed-size buffers and return 1 or 0.
 */
#include "support/encodings.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/settings.h"

namespace qx {
namespace {

// Native order lets char16_t memory go to iconv byte for byte, with no swapping and no byte-order
// mark.
constexpr const char* kWideCharset = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

bool WideToCharset(const char16_t* wide, size_t chars, const std::string& charset, std::string& out) {
  return ConvertText(kWideCharset, charset, wide, chars * sizeof(char16_t), out);
}

bool CharsetToWide(const std::string& charset, const char* text, size_t len, std::u16string& out) {
  std::string bytes;
  // An odd byte count cannot be whole UTF-16 output, so it counts as failure.
  if (!ConvertText(charset, kWideCharset, text, len, bytes) || bytes.size() % sizeof(char16_t) != 0) return false;
  std::u16string w(bytes.size() / sizeof(char16_t), u'\0');
  std::memcpy(w.data(), bytes.data(), bytes.size());
  // Swapping in the finished text means out changes only on success.
  out.swap(w);
  return true;
}

}  // namespace

size_t WideLength(const char16_t* wide) {
  // No bound is checked: wide must be NUL-terminated.
  size_t n = 0;
  while (wide[n] != 0) ++n;
  return n;
}

bool WideToCodePage(const std::u16string& wide, int codePage, std::string& out) {
  return WideToCharset(wide.data(), wide.size(), CodePageCharset(codePage), out);
}

int AnsiCodePage() {
  // The function-local static reads the settings only on the first call; later changes to the
  // settings are not seen by this process.
  static const int page = LoadManagerSettings().ansiCodePage;
  return page;
}

std::string CodePageCharset(int codePage) {
  if (codePage == 0) codePage = AnsiCodePage();
  switch (codePage) {
    case 936: return "GBK";
    case 65001: return "UTF-8";
    case 1252: return "CP1252";
    // Example: 950 becomes "CP950"; whether iconv knows the name is found out only when
    // ConvertText opens it.
    default: return "CP" + std::to_string(codePage);
  }
}

bool ConvertText(const std::string& fromCharset, const std::string& toCharset, const void* in, size_t inBytes,
                 std::string& out) {
  iconv_t cd = ::iconv_open(toCharset.c_str(), fromCharset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result;
  char* src = const_cast<char*>(static_cast<const char*>(in));
  size_t srcLeft = inBytes;
  char chunk[1024];
  bool ok = true;
  // Without //IGNORE or //TRANSLIT iconv stops at the first invalid or unconvertible character.
  for (;;) {
    char* dst = chunk;
    size_t dstLeft = sizeof chunk;
    // With empty input the first call already passes a null source, iconv's reset form, and the
    // loop then flushes and ends.
    size_t rc = ::iconv(cd, srcLeft > 0 ? &src : nullptr, &srcLeft, &dst, &dstLeft);
    // Output is appended even when the call fails, since E2BIG leaves partial output in chunk that
    // must not be lost.
    result.append(chunk, sizeof chunk - dstLeft);
    if (rc != static_cast<size_t>(-1)) {
      if (srcLeft == 0) {
        // Flush any shift state; a last call with no input.
        dst = chunk;
        dstLeft = sizeof chunk;
        if (::iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) ok = false;
        result.append(chunk, sizeof chunk - dstLeft);
        break;
      }
      continue;
    }
    // E2BIG only means the chunk filled; the loop empties it and resumes from where src now
    // points.
    if (errno == E2BIG) continue;
    ok = false;  // EILSEQ: invalid or unconvertible; EINVAL: text cut inside a character
    break;
  }
  ::iconv_close(cd);
  if (!ok) return false;
  out.swap(result);
  return true;
}

bool Utf8ToAnsi(const std::string& utf8, std::string& ansi) {
  return ConvertText("UTF-8", CodePageCharset(0), utf8.data(), utf8.size(), ansi);
}
bool AnsiToUtf8(const std::string& ansi, std::string& utf8) {
  return ConvertText(CodePageCharset(0), "UTF-8", ansi.data(), ansi.size(), utf8);
}
bool Utf8ToWide(const std::string& utf8, std::u16string& wide) {
  return CharsetToWide("UTF-8", utf8.data(), utf8.size(), wide);
}
bool WideToUtf8(const std::u16string& wide, std::string& utf8) {
  return WideToCharset(wide.data(), wide.size(), "UTF-8", utf8);
}
bool AnsiToWideText(const std::string& ansi, std::u16string& wide) {
  return CharsetToWide(CodePageCharset(0), ansi.data(), ansi.size(), wide);
}
bool WideToAnsiText(const std::u16string& wide, std::string& ansi) {
  return WideToCharset(wide.data(), wide.size(), CodePageCharset(0), ansi);
}

}  // namespace qx

int AnsiToWide(char16_t* buffer, size_t bufferChars, const char* ansi) {
  if (buffer == nullptr || ansi == nullptr) return 0;
  std::u16string wide;
  if (!qx::AnsiToWideText(ansi, wide)) return 0;
  // The text plus its NUL must fit: "abc" needs 4 characters, so a 3-character buffer returns 0
  // untouched.
  if (wide.size() + 1 > bufferChars) return 0;
  std::memset(buffer, 0, bufferChars * sizeof(char16_t));
  std::memcpy(buffer, wide.data(), wide.size() * sizeof(char16_t));
  return 1;
}

int WideToAnsi(const char16_t* wide, char* field260) {
  if (wide == nullptr || field260 == nullptr) return 0;
  std::string ansi;
  if (!qx::WideToAnsiText(std::u16string(wide, qx::WideLength(wide)), ansi)) return 0;
  const size_t withNul = ansi.size() + 1;
  // The ANSI text, its NUL and one more byte must fit in 260: 258 bytes of text give 260 and pass,
  // 259 give 261 and fail.
  if (withNul + 1 > 260) return 0;
  // Only length + 2 bytes are zeroed; the rest of the field keeps whatever it held.
  std::memset(field260, 0, withNul + 1);
  std::memcpy(field260, ansi.data(), ansi.size());
  return 1;
}

int CTools::HexCharValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int CTools::HexToBytes(const char* hex, uint8_t* out, size_t* length) {
  if (hex == nullptr || out == nullptr || length == nullptr) return 0;
  const size_t chars = std::strlen(hex);
  if (chars % 2 != 0 || *length < chars / 2) return 0;
  // Every character is checked before any byte is written, so a bad digit leaves out and *length
  // untouched.
  for (size_t i = 0; i < chars; ++i)
    if (HexCharValue(hex[i]) < 0) return 0;
  for (size_t i = 0; i < chars / 2; ++i)
    out[i] = static_cast<uint8_t>(HexCharValue(hex[2 * i]) << 4 | HexCharValue(hex[2 * i + 1]));
  *length = chars / 2;
  return 1;
}

int CTools::WideToNarrow(const char16_t* wide, char* out, size_t capacity) {
  // The choice is cached per CTools object; a non-numeric USECODEPAGE gives 0 through atoi, the
  // ANSI page, and a negative value makes every call return 0.
  if (nCodePage == -1) {
    const char* env = std::getenv("USECODEPAGE");
    nCodePage = env ? std::atoi(env) : 0;
  }
  if (wide == nullptr || out == nullptr) return 0;
  // Composite characters need no check of their own: a character the code page cannot hold fails.
  std::string narrow;
  if (nCodePage < 0 || !qx::WideToCodePage(std::u16string(wide, qx::WideLength(wide)), nCodePage, narrow)) return 0;
  if (narrow.size() > capacity) return 0;
  // Copies the text and its NUL, so out must hold capacity + 1 bytes.
  std::memcpy(out, narrow.c_str(), narrow.size() + 1);
  return 1;
}

void CTools::SplitString(const std::string& text, char separator, std::vector<std::string>& pieces) {
  std::string rest = text;
  // A closing separator is added unless present, so the last piece is found too; empty pieces are
  // dropped. Example: "a,,b" becomes "a,,b," and yields "a" and "b".
  if (rest.empty() || rest.back() != separator) rest.push_back(separator);
  size_t at;
  while ((at = rest.find(separator)) != std::string::npos) {
    if (at > 0) pieces.push_back(rest.substr(0, at));
    rest.erase(0, at + 1);
  }
}
