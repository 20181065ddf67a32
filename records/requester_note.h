#pragma once
// The requester's note: an optional block that a client puts after the body of its request's code,
// a short UTF-8 text that the manager's keypad prompts show beside the name of the program that
// asks (the browser host names the bank's site and the browser there). The header has no room for
// it; a manager that does not know the block never reads past the body, and a request without it is
// read as before.
//
//   offset 0  4 bytes  tag "QXRN"
//          4  2 bytes  version, 1
//          6  2 bytes  text length L, at most kRequesterNoteMax
//          8  L bytes  the text, valid UTF-8, no NUL
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qx::rec {

inline constexpr char kRequesterNoteTag[4] = {'Q', 'X', 'R', 'N'};
inline constexpr uint16_t kRequesterNoteVersion = 1;
inline constexpr size_t kRequesterNoteMax = 200;

#pragma pack(push, 1)
struct RequesterNoteHead {
  char tag[4];
  uint16_t version;
  uint16_t length;
};
#pragma pack(pop)
static_assert(sizeof(RequesterNoteHead) == 8, "RequesterNoteHead size");
static_assert(offsetof(RequesterNoteHead, version) == 4 && offsetof(RequesterNoteHead, length) == 6,
              "RequesterNoteHead offsets");

// The character that starts at s[i] of a text of n bytes, with i moved past it; -1 (i moved one
// byte on) for a byte that starts no well-formed UTF-8 character: no overlong forms, no surrogates,
// nothing above U+10FFFF.
inline int32_t NextUtf8(const uint8_t* s, size_t n, size_t& i) {
  const uint8_t c = s[i];
  size_t more;
  uint32_t cp, least;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    more = 1, cp = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    more = 2, cp = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    more = 3, cp = c & 0x07, least = 0x10000;
  } else {
    ++i;
    return -1;
  }
  bool ok = n - i > more;
  for (size_t k = 1; ok && k <= more; ++k) {
    ok = (s[i + k] & 0xC0) == 0x80;
    cp = cp << 6 | (s[i + k] & 0x3F);
  }
  if (!ok || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += more + 1;
  return static_cast<int32_t>(cp);
}

// Well-formed UTF-8 without NUL.
inline bool IsNoteText(const uint8_t* s, size_t n) {
  for (size_t i = 0; i < n;)
    if (NextUtf8(s, n, i) <= 0) return false;
  return true;
}

// The block for text; empty when text is longer than kRequesterNoteMax or not a note's text.
inline std::string RequesterNoteBlock(const std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  if (text.size() > kRequesterNoteMax || !IsNoteText(p, text.size())) return {};
  RequesterNoteHead head{};
  std::memcpy(head.tag, kRequesterNoteTag, sizeof head.tag);
  head.version = kRequesterNoteVersion;
  head.length = static_cast<uint16_t>(text.size());
  std::string block(reinterpret_cast<const char*>(&head), sizeof head);
  return block + text;
}

// The note of a request of count bytes whose code's body ends at bodyEnd; false (note untouched)
// when the request carries none there or the block breaks its rules.
inline bool ReadRequesterNote(const uint8_t* request, size_t count, size_t bodyEnd, std::string& note) {
  if (request == nullptr || bodyEnd > count || count - bodyEnd < sizeof(RequesterNoteHead)) return false;
  RequesterNoteHead head;
  std::memcpy(&head, request + bodyEnd, sizeof head);
  if (std::memcmp(head.tag, kRequesterNoteTag, sizeof head.tag) != 0 || head.version != kRequesterNoteVersion ||
      head.length > kRequesterNoteMax || count - bodyEnd - sizeof head < head.length)
    return false;
  const uint8_t* text = request + bodyEnd + sizeof head;
  if (!IsNoteText(text, head.length)) return false;
  note.assign(reinterpret_cast<const char*>(text), head.length);
  return true;
}

}  // namespace qx::rec
