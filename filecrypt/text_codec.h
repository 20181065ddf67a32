#pragma once
// Code-page conversions at the protected-file and reset-script borders (iconv underneath).
// Code page numbers as the key's tooling writes them: 0 = the ANSI code page of the settings file
// (GBK by default), 65001 = UTF-8, any other n = iconv's "CP<n>".
#include <cstddef>
#include <string>

namespace qx::codec {

// The iconv name of a code page; empty when the number names none.
std::string CodePageName(int codePage);

// Narrow text in codePage to UTF-16; false (out untouched) when the bytes do not convert.
bool NarrowToUtf16(int codePage, const char* text, size_t len, std::u16string& out);
// UTF-16 to narrow text in codePage; false (out untouched) when a character has no form there or the
// result would be longer than maxBytes.
bool Utf16ToNarrow(int codePage, const std::u16string& text, size_t maxBytes, std::string& out);

// UTF-8 <-> UTF-16 for paths and terminal output; false on malformed input.
bool Utf8ToUtf16(const std::string& text, std::u16string& out);
bool Utf16ToUtf8(const std::u16string& text, std::string& out);

}  // namespace qx::codec
