#include "presence/wide_text.h"

#include <iconv.h>

#include <cerrno>
#include <string>

namespace qx::presence {
namespace {

bool Convert(const char* from, const char* to, const char* data, size_t len, std::string& out) {
  out.clear();
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result(len * 4 + 16, '\0');
  char* in = const_cast<char*>(data);
  size_t inLeft = len;
  char* outPtr = result.data();
  size_t outLeft = result.size();
  // Every encoding here needs at most four output bytes per input byte, so one pass fits.
  size_t r = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inLeft != 0) return false;
  result.resize(result.size() - outLeft);
  out = std::move(result);
  return true;
}

}  // namespace

bool Utf8ToWide(const std::string& in, std::u16string& out) {
  out.clear();
  std::string bytes;
  if (!Convert("UTF-8", "UTF-16LE", in.data(), in.size(), bytes)) return false;
  out.resize(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return true;
}

bool WideToUtf8(const std::u16string& in, std::string& out) {
  std::string bytes;
  bytes.reserve(in.size() * 2);
  for (char16_t c : in) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return Convert("UTF-16LE", "UTF-8", bytes.data(), bytes.size(), out);
}

bool AnsiToUtf8(const std::string& in, int codePage, std::string& out) {
  std::string name = codePage == 936 ? "GBK" : "CP" + std::to_string(codePage);
  return Convert(name.c_str(), "UTF-8", in.data(), in.size(), out);
}

}  // namespace qx::presence
