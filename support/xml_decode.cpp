#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "support/xml_doc.h"
#include "support/xml_entities.h"

namespace qx {
namespace {

constexpr size_t kMaxReference = 9;  // characters between '&' and ';', the ';' included

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool NumericReference(std::string_view name, uint32_t* cp) {
  int base = 10;
  name.remove_prefix(1);
  if (!name.empty() && name[0] == 'x') {
    base = 16;
    name.remove_prefix(1);
  }
  if (name.empty()) return false;
  uint64_t v = 0;
  for (char c : name) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = v * base + d;
  }
  // Zero is no character; above U+10FFFF there is no UTF-8 form of at most four bytes.
  if (v == 0 || v > 0x10FFFF) return false;
  *cp = static_cast<uint32_t>(v);
  return true;
}

// Named references are found without regard to letter case (so "&AMP;" is an ampersand). Of two
// HTML names that differ only in case (Oslash and oslash, rArr and rarr, ...) the table lists the
// one with capitals first; a reference written all in lower case takes the lower-case twin, any
// other spelling the first. So the HTML spellings give their own characters and the folding of
// every other name is kept.
bool NamedReference(std::string_view lower, bool writtenLower, uint32_t* cp) {
  unsigned sum = 0;
  for (char c : lower) sum += static_cast<unsigned char>(c);
  const char* e = kXmlEntityBuckets[sum % kXmlEntityBucketCount];
  bool found = false;
  while (*e) {
    size_t len = static_cast<size_t>(e[0] - '0');
    uint32_t code = static_cast<uint32_t>((e[1] - '0') * 1000 + (e[2] - '0') * 100 + (e[3] - '0') * 10 + (e[4] - '0'));
    if (len == lower.size() && std::memcmp(e + 5, lower.data(), len) == 0) {
      *cp = code;
      if (found || !writtenLower) return true;
      found = true;
    }
    e += 5 + len;
  }
  return found;
}

}  // namespace

void AppendXmlDecoded(std::string& out, const char* t, size_t n) {
  size_t i = 0;
  while (i < n) {
    const char* amp = static_cast<const char*>(std::memchr(t + i, '&', n - i));
    if (amp == nullptr) {
      out.append(t + i, n - i);
      return;
    }
    size_t a = static_cast<size_t>(amp - t);
    out.append(t + i, a - i);
    size_t limit = std::min(n, a + 1 + kMaxReference);
    size_t semi = a + 1;
    while (semi < limit && t[semi] != ';') ++semi;
    uint32_t cp = 0;
    bool decoded = false;
    if (semi < limit && semi > a + 1) {
      char lower[kMaxReference] = {};
      size_t len = semi - a - 1;
      bool writtenLower = true;
      for (size_t k = 0; k < len; ++k) {
        char c = t[a + 1 + k];
        if (c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
          writtenLower = false;
        }
        lower[k] = c;
      }
      std::string_view name(lower, len);
      decoded = name[0] == '#' ? NumericReference(name, &cp) : NamedReference(name, writtenLower, &cp);
    }
    if (decoded) {
      AppendUtf8(out, cp);
      i = semi + 1;
    } else {
      out += '&';
      i = a + 1;
    }
  }
}

}  // namespace qx
