// Report descriptors come from the device, identifiers and device paths from udev: any bytes must
// give a bounded length or 0, and no read outside the input.
#include <cstdlib>
#include <string>

#include "platform/hid_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t length = qx::hid::FeatureReportLengthFromDescriptor(data, size);
  if (length > qx::hid::kMaxReportBytes + 1) std::abort();
  const std::string text(reinterpret_cast<const char*>(data), size);
  qx::hid::HidIds ids;
  qx::hid::ParseHidId(text, ids);
  qx::hid::ParseHidDeviceName(text, ids);
  std::string name;
  if (qx::hid::HidDeviceNameOfDevpath(text, name) && (name.empty() || name.find('/') != std::string::npos)) std::abort();
  std::string instance;
  qx::hid::InstanceOfDevicePath(text, instance);
  return 0;
}
