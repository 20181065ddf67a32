#include "broker/transaction_lines.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "support/xml_doc.h"
#include "ukey/screen_text.h"

namespace qx {
namespace {

// Decodes UTF-8 strictly into UTF-16LE code units (no overlong forms, no surrogates, at most
// U+10FFFF), the way the system converts before it goes to the ANSI code page.
bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
  out.clear();
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    uint8_t b = static_cast<uint8_t>(in[i]);
    uint32_t cp;
    size_t len;
    if (b < 0x80) { cp = b; len = 1; }
    else if (b >= 0xC2 && b <= 0xDF) { cp = b & 0x1F; len = 2; }
    else if (b >= 0xE0 && b <= 0xEF) { cp = b & 0x0F; len = 3; }
    else if (b >= 0xF0 && b <= 0xF4) { cp = b & 0x07; len = 4; }
    else return false;
    if (i + len > in.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t c = static_cast<uint8_t>(in[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    i += len;
  }
  return true;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

bool Utf8ToGbk(std::string_view utf8, std::string& gbk) {
  gbk.clear();
  std::u16string wide;
  if (!Utf8ToUtf16(utf8, wide)) return false;
  Iconv cd("GBK", "UTF-16LE");
  if (!cd.ok()) return false;
  std::string in;
  in.reserve(wide.size() * 2);
  for (char16_t u : wide) {
    in += static_cast<char>(u & 0xFF);
    in += static_cast<char>(u >> 8);
  }
  gbk.resize(wide.size() * 2);
  char* pin = in.data();
  size_t inLeft = in.size();
  char* pout = gbk.data();
  size_t outLeft = gbk.size();
  while (inLeft > 0) {
    if (iconv(cd.get(), &pin, &inLeft, &pout, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ || outLeft == 0) return false;
    // A character without a GBK form: the default character, as the system's conversion does.
    uint16_t unit = static_cast<uint8_t>(pin[0]) | static_cast<uint16_t>(static_cast<uint8_t>(pin[1]) << 8);
    size_t skip = (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4) ? 4 : 2;
    pin += skip;
    inLeft -= skip;
    *pout++ = '?';
    --outLeft;
  }
  gbk.resize(gbk.size() - outLeft);
  return true;
}

void SplitTransactionText(std::string_view text, TransactionLines& lines) {
  size_t p = 0;
  while (p < text.size()) {
    size_t take = std::min(kTransactionLineBytes, text.size() - p);
    if (take == kTransactionLineBytes) {
      // Walk the characters of the line; a two-byte character that would start at its last byte
      // moves to the next line. Second bytes below 0x80 are GBK too, so bytes are not just counted.
      size_t i = p;
      while (i < p + kTransactionLineBytes) {
        uint8_t b = static_cast<uint8_t>(text[i]);
        bool pair = b >= 0x80 && i + 1 < text.size() &&
                    (static_cast<uint8_t>(text[i + 1]) >= 0x80 || IsGbkTrailByte(static_cast<uint8_t>(text[i + 1])));
        if (pair && i + 2 > p + kTransactionLineBytes) {
          take = i - p;
          break;
        }
        i += pair ? 2 : 1;
      }
    }
    std::string line(text.substr(p, take));
    line.resize(kTransactionLineBytes, ' ');
    lines.push_back(std::move(line));
    p += take;
  }
}

TransactionLines BuildTransactionLines(const uint8_t* data, size_t length) {
  const TransactionLines titleOnly{std::string(kTransactionTitleLine, kTransactionLineBytes)};
  if (data == nullptr || length == 0) return titleOnly;
  std::string gbk;
  if (!Utf8ToGbk(std::string_view(reinterpret_cast<const char*>(data), length), gbk)) return titleOnly;
  CXmlDoc doc;
  if (!doc.LoadDocument(gbk)) return titleOnly;

  TransactionLines lines;
  if (doc.FindElement("/SignData/TradeType")) SplitTransactionText(doc.GetAttribute("name"), lines);
  if (doc.FindElement("/SignData/Fields") && doc.EnterElement()) {
    while (doc.FindElement()) {
      std::string label = doc.GetAttribute("name");
      if (label.empty()) continue;
      SplitTransactionText(label + doc.GetElementText(), lines);
    }
  }
  if (lines.empty()) return titleOnly;
  return lines;
}

}  // namespace qx
