#pragma once
// What the dispatcher reads out of a request header besides the plain fields: the key a request
// names and the client session it comes from.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

// Device instance id (the form with backslashes that clients use) to device path; empty when the
// path does not fit a 260-byte field.
std::string KeyIdToDevicePath(const std::string& keyId);
// Device path back to the key id; false (nothing set) for a path without '#' after its prefix.
bool DevicePathToKeyId(const std::string& devicePath, std::string& keyId);
// The session number in a reply window class field (at most max bytes from text): leading white
// space, an optional sign, decimal digits up to the first non-digit; 0 without digits; clamped to
// the signed 32-bit range.
int32_t ParseSessionNumber(const char* text, size_t max);

}  // namespace qx
