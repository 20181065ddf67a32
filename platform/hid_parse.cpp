#include "platform/hid_parse.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/hid.h"

namespace qx::hid {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 1 to 8 hexadecimal digits.

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool ParseHex32(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

bool ParseHidUevent(const std::string& text, UeventIds& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("HID_ID=", 0) != 0) continue;
    std::string value = line.substr(7);
    size_t c1 = value.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : value.find(':', c1 + 1);
    if (c2 == std::string::npos) return false;
    uint32_t bus = 0, vendor = 0, product = 0;
    if (!ParseHex32(value.substr(0, c1), bus) || !ParseHex32(value.substr(c1 + 1, c2 - c1 - 1), vendor) ||
        !ParseHex32(value.substr(c2 + 1), product) || vendor > 0xFFFF || product > 0xFFFF)
      return false;
    out.bus = bus;
    out.vendor = static_cast<uint16_t>(vendor);
    out.product = static_cast<uint16_t>(product);
    return true;
  }
  return false;
}

size_t FeatureReportLengthFromDescriptor(const uint8_t* desc, size_t len) {
  struct Globals {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
  };
  // Global state stack of Push/Pop; a descriptor deeper than this is not one we can trust.
  constexpr size_t kMaxPush = 32;
  Globals g;
  std::vector<Globals> stack;
  std::map<uint32_t, uint64_t> featureBits;  // per report id
  size_t i = 0;
  while (i < len) {
    uint8_t prefix = desc[i++];
    if (prefix == 0xFE) {  // long item: size, tag, data; carries nothing we need
      if (len - i < 2) return 0;
      size_t dataSize = desc[i];
      i += 2;
      if (len - i < dataSize) return 0;
      i += dataSize;
      continue;
    }
    size_t size = prefix & 0x03;
    if (size == 3) size = 4;
    if (len - i < size) return 0;
    uint32_t data = 0;
    for (size_t b = 0; b < size; ++b) data |= static_cast<uint32_t>(desc[i + b]) << (8 * b);
    i += size;
    uint8_t type = (prefix >> 2) & 0x03;
    uint8_t tag = prefix >> 4;
    if (type == 1) {  // global
      switch (tag) {
        case 0x7: g.reportSize = data; break;
        case 0x8: g.reportId = data; break;
        case 0x9: g.reportCount = data; break;
        case 0xA:
          if (stack.size() >= kMaxPush) return 0;
          stack.push_back(g);
          break;
        case 0xB:
          if (stack.empty()) return 0;
          g = stack.back();
          stack.pop_back();
          break;
        default: break;
      }
    } else if (type == 0 && tag == 0xB) {  // Feature main item
      uint64_t& bits = featureBits[g.reportId];
      bits += static_cast<uint64_t>(g.reportSize) * g.reportCount;
      if (bits > kMaxReportBytes * 8) return 0;
    }
  }
  uint64_t longest = 0;
  for (const auto& [id, bits] : featureBits) longest = std::max(longest, (bits + 7) / 8);
  if (longest == 0) return 0;
  return static_cast<size_t>(longest) + 1;
}

std::string MakeDevicePath(uint16_t vendor, uint16_t product, const std::string& instance) {
  char ids[32];
  std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", vendor, product);
  return std::string("\\\\?\\hid#") + ids + "#" + instance + "#" + kHidInterfaceClass;
}

bool InstanceOfDevicePath(const std::string& path, std::string& instance) {
  static const std::string kPrefix = "\\\\?\\hid#";
  if (path.size() < kPrefix.size() || !EqualsNoCase(path.substr(0, kPrefix.size()), kPrefix)) return false;
  size_t idsEnd = path.find('#', kPrefix.size());
  if (idsEnd == std::string::npos) return false;
  size_t instEnd = path.find('#', idsEnd + 1);
  if (instEnd == std::string::npos) return false;
  if (!EqualsNoCase(path.substr(instEnd + 1), kHidInterfaceClass)) return false;
  std::string inst = path.substr(idsEnd + 1, instEnd - idsEnd - 1);
  if (!IsUsableInstance(inst)) return false;
  instance = inst;
  return true;
}

bool IsUsableInstance(const std::string& instance) {
  return !instance.empty() && instance.find_first_of("#\\/") == std::string::npos &&
         instance.find('\0') == std::string::npos;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace qx::hid
