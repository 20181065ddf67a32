#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

// Command bytes, answer data, frames and packed records travel in it.
using ByteBuffer = std::vector<uint8_t>;

// Fixed text fields of the records and contexts: 260 bytes, NUL-terminated ANSI text.
inline constexpr size_t kTextField = 260;

// Upper-case hexadecimal without separators, as the trace lines and test output write bytes.
std::string ToHex(const uint8_t* data, size_t len);
inline std::string ToHex(const ByteBuffer& b) { return ToHex(b.data(), b.size()); }
// Parses hexadecimal digits (whitespace ignored); false on an odd count or a non-digit.
bool FromHex(const std::string& text, ByteBuffer& out);

// Copies a text into a fixed field, always NUL-terminated; false (field zeroed) when it does not fit.
bool CopyToField(char* field, size_t fieldSize, const std::string& text);
// The text of a fixed field up to its first NUL, never reading past the field.
std::string FieldText(const char* field, size_t fieldSize);

}  // namespace qx
