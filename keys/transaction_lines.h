#pragma once
// Transaction data (a UTF-8 XML document) turned into lines for the key's screen: each line exactly
// 16 bytes of GBK text, space-padded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

inline constexpr size_t kTransactionLineBytes = 16;
// "请您确认交易签名" in GBK: shown alone when the data gives nothing to show.
inline constexpr char kTransactionTitleLine[] = "\xC7\xEB\xC4\xFA\xC8\xB7\xC8\xCF\xBD\xBB\xD2\xD7\xC7\xA9\xC3\xFB";
static_assert(sizeof(kTransactionTitleLine) == kTransactionLineBytes + 1);

using TransactionLines = std::vector<std::string>;

// The trade type's name, then each field's label and value, split into lines; the title line alone
// when the data is missing, not UTF-8, not well-formed XML or without any usable text.
TransactionLines BuildTransactionLines(const uint8_t* data, size_t length);

// Appends text split into 16-byte lines; a two-byte GBK character is never cut.
void SplitTransactionText(std::string_view gbk, TransactionLines& lines);

}  // namespace qx
