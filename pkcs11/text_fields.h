#pragma once
// The blank-padded text fields of the PKCS#11 info records, and the key's texts in UTF-8.
#include <cstddef>
#include <string>

namespace qx::p11 {

// Copies UTF-8 text into a field of n bytes, padded with blanks and never cut inside a character.
void PadField(unsigned char* field, size_t n, const std::string& utf8);

// The key's text in its code page (0: GBK) as UTF-8; bytes that do not convert become '?'.
std::string KeyTextToUtf8(const std::string& ansi, int codePage);
// UTF-8 text in the key's code page; false when it has no form there.
bool Utf8ToKeyText(const std::string& utf8, int codePage, std::string& ansi);

}  // namespace qx::p11
