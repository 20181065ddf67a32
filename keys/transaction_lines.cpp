#include "keys/transaction_lines.h"

#include <algorithm>

#include "support/encodings.h"
#include "support/xml_doc.h"
#include "ukey/screen_text.h"

namespace qx {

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
  // The key's font is GBK whatever the ANSI code page of the settings; a text that is not UTF-8 or
  // holds a character GBK lacks is not shown at all rather than shown altered.
  std::string gbk;
  if (!ConvertText("UTF-8", CodePageCharset(936), data, length, gbk)) return titleOnly;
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
