#pragma once
// Text as the person at the terminal writes and reads it: in the encoding of the locale the program
// set up with setlocale(LC_ALL, ""). The keys and the files they are given hold ANSI text (GBK unless
// the settings say otherwise), so such text is converted at the border, both ways, strictly.
#include <string>

namespace qx {

// The locale's character set (nl_langinfo(CODESET)). The plain C and POSIX locales name ASCII; their
// text is taken as UTF-8, which ASCII is part of, so that a terminal without a configured locale can
// still give Chinese text.
std::string LocaleCharset();

enum class TextFault {
  kNone,
  kInvalid,        // not valid text of its own encoding
  kUnconvertible,  // holds a character that the target encoding cannot hold
};

struct TextConversion {
  TextFault fault = TextFault::kNone;
  size_t line = 0;  // 1-based line of the fault
  explicit operator bool() const { return fault == TextFault::kNone; }
};

// Locale text to UTF-8 and on to ANSI, and back. out is untouched on a fault.
TextConversion LocaleToUtf8(const std::string& text, std::string& utf8);
TextConversion Utf8ToLocale(const std::string& utf8, std::string& text);
TextConversion LocaleToAnsi(const std::string& text, std::string& ansi);
TextConversion AnsiToLocale(const std::string& ansi, std::string& text);

// A sentence for a failed conversion of the text named what, from one character set to another;
// withLine names the line too.
std::string DescribeFault(const TextConversion& c, const std::string& what, const std::string& from,
                          const std::string& to, bool withLine);

}  // namespace qx
