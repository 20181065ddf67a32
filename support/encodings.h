#pragma once
// Text conversions at the borders where narrow text meets the wide text inside: ANSI fields (the
// system code page, GBK unless the settings say otherwise), the hexadecimal lines of the reset script.
// Every conversion is strict: text that is not valid in its encoding, or a character that the target
// code page cannot hold, fails the conversion instead of being replaced or cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ANSI text to wide text in a buffer of bufferChars characters. 0 (buffer untouched) when the text
// with its NUL does not fit or is not valid ANSI text; else the buffer is zero-filled, converted, 1.
int AnsiToWide(char16_t* buffer, size_t bufferChars, const char* ansi);
// Wide text to ANSI in a field of 260 bytes: 0 when the ANSI form with its NUL, plus one, exceeds
// 260 bytes or cannot be converted; else length + 1 bytes are zero-filled, converted, 1.
int WideToAnsi(const char16_t* wide, char* field260);

class CTools {
 public:
  virtual ~CTools() = default;

  // 0..15 for a hexadecimal digit, -1 for any other character.
  int HexCharValue(char c);
  // Hexadecimal text to bytes; *length is the capacity in and the byte count out. 0 on an odd
  // number of characters, too small a capacity, or any character that is not a hexadecimal digit
  // (a reset script line with such a character is refused, never turned into other bytes); the
  // output and *length are then untouched.
  int HexToBytes(const char* hex, uint8_t* out, size_t* length);
  // Wide text in the code page nCodePage (decided at the first call: "USECODEPAGE", else 0 = ANSI).
  // 1 with the text and its NUL copied when the text fits in capacity bytes (the buffer holds
  // capacity + 1); 0 otherwise or when the text cannot be converted (buffer untouched).
  int WideToNarrow(const char16_t* wide, char* out, size_t capacity);
  // Appends the non-empty pieces of text between separators, in order.
  void SplitString(const std::string& text, char separator, std::vector<std::string>& pieces);

  int nCodePage = -1;  // -1: not yet decided
};

namespace qx {

// The ANSI code page: [CODEPAGE] ANSI of the settings (936 = GBK by default), read once per process.
int AnsiCodePage();
// The iconv name of a code page: 936 GBK, 65001 UTF-8, 1252 CP1252, others CP<n>; 0 is the ANSI page.
std::string CodePageCharset(int codePage);
// Converts between two iconv character sets; false (out untouched) on invalid or unconvertible text.
bool ConvertText(const std::string& fromCharset, const std::string& toCharset, const void* in, size_t inBytes,
                 std::string& out);

// Length of a NUL-terminated wide text.
size_t WideLength(const char16_t* wide);
// Wide text in a code page (0: the ANSI page).
bool WideToCodePage(const std::u16string& wide, int codePage, std::string& out);

bool Utf8ToAnsi(const std::string& utf8, std::string& ansi);
bool AnsiToUtf8(const std::string& ansi, std::string& utf8);
bool Utf8ToWide(const std::string& utf8, std::u16string& wide);
bool WideToUtf8(const std::u16string& wide, std::string& utf8);
bool AnsiToWideText(const std::string& ansi, std::u16string& wide);
bool WideToAnsiText(const std::u16string& wide, std::string& ansi);

}  // namespace qx
