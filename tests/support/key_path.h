#pragma once
// The device path the emulator's bus gives a key of this name, as test programs and benches write it.
#include <string>

#include "platform/hid.h"
#include "platform/hid_parse.h"
#include "platform/hid_virtual.h"

namespace qx::testing {

inline std::string KeyPath(const std::string& name) {
  return hid::MakeDevicePath(hid::kKeyVendor, hid::kKeyProduct, hid::kVirtualInstancePrefix + name);
}

}  // namespace qx::testing
