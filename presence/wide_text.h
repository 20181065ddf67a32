#pragma once
// Text conversions of this folder: wide (UTF-16) texts of the records, UTF-8 of the platform, and
// the ANSI code page the keys write their texts in.
#include <string>

namespace qx::presence {

// false (out cleared) when the input is not valid in its encoding.
bool Utf8ToWide(const std::string& in, std::u16string& out);
bool WideToUtf8(const std::u16string& in, std::string& out);
// ANSI text of the given code page (936 = GBK) to UTF-8.
bool AnsiToUtf8(const std::string& in, int codePage, std::string& out);

}  // namespace qx::presence
