#pragma once
// Pure parsers of what udev says about a HID device, and the device path shape of the keys. Kept
// apart from the I/O so that they run on any text and can be fuzzed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx::hid {

struct HidIds {
  uint32_t bus = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
};
// The HID device's HID_ID property: <bus>:<vendor>:<product>, each 1 to 8 hexadecimal digits.
bool ParseHidId(std::string_view value, HidIds& out);
// The HID device's sysfs name: <bus>:<vendor>:<product>.<number> (hexadecimal).
bool ParseHidDeviceName(std::string_view name, HidIds& out);
// The sysfs name of the HID device that owns a hidraw node, from the node's device path
// (/devices/.../<hid device>[/hidraw]/hidrawN); false when the path has no such parent.
bool HidDeviceNameOfDevpath(std::string_view devpath, std::string& name);

// One to eight hexadecimal digits, nothing else.
bool ParseHex32(std::string_view text, uint32_t& value);

// Largest report the kernel accepts; longer feature reports make a descriptor unusable.
inline constexpr size_t kMaxReportBytes = 16384;

// Length in bytes of the longest feature report a report descriptor declares, plus one byte for the
// report id: the buffer length HIDIOCGFEATURE/HIDIOCSFEATURE need. 0 when the descriptor declares no
// feature report, is malformed or declares one longer than kMaxReportBytes.
size_t FeatureReportLengthFromDescriptor(const uint8_t* desc, size_t len);

// \\?\hid#vid_<vvvv>&pid_<pppp>#<instance>#{4d1e55b2-f16f-11cf-88cb-001111000030}
std::string MakeDevicePath(uint16_t vendor, uint16_t product, const std::string& instance);
// The <instance> part of a device path of that shape; false for any other shape.
bool InstanceOfDevicePath(const std::string& path, std::string& instance);
// Whether an instance name can stand in a device path (no '#', '\' or '/', not empty).
bool IsUsableInstance(const std::string& instance);
// ASCII case-insensitive equality.
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace qx::hid
