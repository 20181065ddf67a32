#pragma once
// The monitor's own device-change window, in narrow text: HID interfaces only, volumes ignored.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/devnotify.h"

// Six texts in the order of the manager's record; here text 1 is the vendor identifier and text 2
// the product identifier, followed by any further "&" parts of the device instance.
struct UsbEvtInfoA {
  std::string strVendorId;
  std::string strProductId;
  std::string strDeviceId;
  std::string strEnumerator;
  std::string strClassGuid;
  std::string strDevicePath;
};

class CUSBMonitorWndA : public qx::devnotify::Listener {
 public:
  class IUsbEvtHandler {
   public:
    virtual void OnDeviceArrival(UsbEvtInfoA info) = 0;
    virtual void OnDeviceQueryRemove(UsbEvtInfoA info) = 0;
    virtual void OnDeviceRemovePending(UsbEvtInfoA info) = 0;
    virtual void OnDeviceRemoveComplete(UsbEvtInfoA info) = 0;
    virtual ~IUsbEvtHandler() = default;
  };

  static constexpr const char* kWindowText = "QX_Moril";

  // Listens first when nothing listens yet (Create); 1 success, 0 failure.
  int RegisterHandler(IUsbEvtHandler* handler);
  void DispatchPending();
  // Always answers 0.
  long OnDeviceChange(uint32_t eventCode, uint32_t deviceType, const std::string& name);

  // 1 when the event is to be raised.
  static int ParseInterfaceBroadcast(const std::string& name, UsbEvtInfoA& info);

 private:
  std::vector<IUsbEvtHandler*> m_handlers;
};

class CUSBManagerA : public CUSBMonitorWndA::IUsbEvtHandler {
 public:
  void OnDeviceArrival(UsbEvtInfoA) override {}
  void OnDeviceQueryRemove(UsbEvtInfoA) override {}
  void OnDeviceRemovePending(UsbEvtInfoA) override {}
  void OnDeviceRemoveComplete(UsbEvtInfoA) override {}
};
