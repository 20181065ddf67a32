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

namespace {

// Three hexadecimal fields separated by ':'; the last one ends at end (exclusive).
bool ParseThreeIds(std::string_view text, HidIds& out) {
  size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  uint32_t bus = 0, vendor = 0, product = 0;
  if (!ParseHex32(text.substr(0, c1), bus) || !ParseHex32(text.substr(c1 + 1, c2 - c1 - 1), vendor) ||
      !ParseHex32(text.substr(c2 + 1), product) || vendor > 0xFFFF || product > 0xFFFF)
    return false;
  out.bus = bus;
  out.vendor = static_cast<uint16_t>(vendor);
  out.product = static_cast<uint16_t>(product);
  return true;
}

}  // namespace

bool ParseHidId(std::string_view value, HidIds& out) { return ParseThreeIds(value, out); }

bool ParseHidDeviceName(std::string_view name, HidIds& out) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  uint32_t number = 0;
  if (!ParseHex32(name.substr(dot + 1), number)) return false;
  return ParseThreeIds(name.substr(0, dot), out);
}

bool HidDeviceNameOfDevpath(std::string_view devpath, std::string& name) {
  if (devpath.find("/../") != std::string_view::npos) return false;
  size_t node = devpath.rfind('/');
  if (node == std::string_view::npos || node == 0 || node + 1 == devpath.size()) return false;
  std::string_view parent = devpath.substr(0, node);
  size_t slash = parent.rfind('/');
  // The kernel puts the node under a "hidraw" class folder of the HID device; a test bed may not.
  if (slash != std::string_view::npos && parent.substr(slash + 1) == "hidraw") {
    parent = parent.substr(0, slash);
    slash = parent.rfind('/');
  }
  if (slash == std::string_view::npos || slash + 1 == parent.size()) return false;
  name.assign(parent.substr(slash + 1));
  return true;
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
