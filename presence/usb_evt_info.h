#pragma once
// The record of one device event, handed by value to every handler.
#include <string>

struct UsbEvtInfo {
  // USB/HID interface: product identifier; USBSTOR disk: the vendor text.
  std::u16string strProductId;
  // USB/HID interface: vendor identifier; USBSTOR disk: the product text.
  std::u16string strVendorId;
  std::u16string strDeviceId;
  std::u16string strEnumerator;
  std::u16string strClassGuid;
  std::u16string strDevicePath;
};
