#pragma once
// Keys and disks coming and going, reported to the registered handlers. The monitor only reads the
// identifiers out of the device path; which devices are keys is the handlers' decision.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/devnotify.h"
#include "presence/usb_evt_info.h"

class CUSBMonitorWnd : public qx::devnotify::Listener {
 public:
  class IUsbEvtHandler {
   public:
    virtual void OnDeviceArrival(UsbEvtInfo info) = 0;
    virtual void OnDeviceQueryRemove(UsbEvtInfo info) = 0;
    virtual void OnDeviceRemovePending(UsbEvtInfo info) = 0;
    virtual void OnDeviceRemoveComplete(UsbEvtInfo info) = 0;
    virtual ~IUsbEvtHandler() = default;
  };

  static constexpr const char16_t* kWindowText = u"QX_HID_MONITOR_WND";
  static constexpr int kChildId = 258;

  CUSBMonitorWnd() = default;

  // Create() starts listening without listing a handler. A caller that scans for keys calls it
  // before its first scan, so that a key plugged in between the scan and RegisterHandler is still
  // reported once the handler is listed.

  // Lists handler at the end (not owned; the same handler twice is called twice), creating the
  // listener first when there is none. 1 success, 0 failure (handler not listed). A handler is
  // unregistered before it is destroyed, unless the monitor goes first.
  int RegisterHandler(IUsbEvtHandler* handler);
  // Takes every listing of handler off the list; called from the thread that dispatches.
  void UnregisterHandler(IUsbEvtHandler* handler);

  // For the event loop, when Fds() are readable: reads and dispatches what waits.
  void DispatchPending();

  // One broadcast, as the system delivers it: the event code and the header's device type, with
  // the device interface name (type 5) or the unit mask (type 2). Handlers run in list order, each
  // with its own copy of the record. Returns the answer to the system: always 0.
  long OnDeviceChange(uint32_t eventCode, uint32_t deviceType, const std::u16string& name, uint32_t unitMask);
  long OnDeviceChange(const qx::devnotify::Broadcast& b);

  // Device interface name to record; 1 when an event is to be raised.
  static int ParseInterfaceBroadcast(const std::u16string& name, UsbEvtInfo& info);
  // Volume broadcast to record: the drive of the highest bit of the unit mask.
  static UsbEvtInfo DriveRecord(uint32_t unitMask);

 private:
  enum class Op { kArrival, kQueryRemove, kRemovePending, kRemoveComplete };
  void Raise(Op op, const UsbEvtInfo& info);

  std::vector<IUsbEvtHandler*> m_handlers;
};

// Does nothing with any event; a class that wants some derives and overrides those.
class CUSBManager : public CUSBMonitorWnd::IUsbEvtHandler {
 public:
  void OnDeviceArrival(UsbEvtInfo) override {}
  void OnDeviceQueryRemove(UsbEvtInfo) override {}
  void OnDeviceRemovePending(UsbEvtInfo) override {}
  void OnDeviceRemoveComplete(UsbEvtInfo) override {}
};
