// Report descriptors and uevent texts come from sysfs: any bytes must give a bounded length or 0.
#include <cstdlib>
#include <string>

#include "platform/hid_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t length = qx::hid::FeatureReportLengthFromDescriptor(data, size);
  if (length > qx::hid::kMaxReportBytes + 1) std::abort();
  qx::hid::UeventIds ids;
  qx::hid::ParseHidUevent(std::string(reinterpret_cast<const char*>(data), size), ids);
  std::string instance;
  qx::hid::InstanceOfDevicePath(std::string(reinterpret_cast<const char*>(data), size), instance);
  return 0;
}
