#include "presence/usb_monitor_wnd.h"

#include <vector>

#include "support/encodings.h"

namespace {

using qx::devnotify::kDbtDeviceArrival;
using qx::devnotify::kDbtDeviceQueryRemove;
using qx::devnotify::kDbtDeviceRemoveComplete;
using qx::devnotify::kDbtDeviceRemovePending;
using qx::devnotify::kDbtDevtypDeviceInterface;
using qx::devnotify::kDbtDevtypVolume;

constexpr size_t npos = std::u16string::npos;

// Device paths are ASCII; other characters keep their case.
char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool EqualsNoCase(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return i == a.size() && b[i] == 0;
}

}  // namespace

int CUSBMonitorWnd::RegisterHandler(IUsbEvtHandler* handler) {
  if (!Create()) return 0;
  m_handlers.push_back(handler);
  return 1;
}

void CUSBMonitorWnd::UnregisterHandler(IUsbEvtHandler* handler) {
  std::erase(m_handlers, handler);
}

void CUSBMonitorWnd::DispatchPending() {
  for (const auto& b : TakePending()) OnDeviceChange(b);
}

long CUSBMonitorWnd::OnDeviceChange(const qx::devnotify::Broadcast& b) {
  std::u16string name;
  if (b.deviceType == kDbtDevtypDeviceInterface && !qx::Utf8ToWide(b.name, name)) return 0;
  return OnDeviceChange(b.eventCode, b.deviceType, name, b.unitMask);
}

long CUSBMonitorWnd::OnDeviceChange(uint32_t eventCode, uint32_t deviceType, const std::u16string& name,
                                    uint32_t unitMask) {
  if (!IsCreated()) return 0;
  Op op;
  switch (eventCode) {
    case kDbtDeviceArrival: op = Op::kArrival; break;
    case kDbtDeviceQueryRemove: op = Op::kQueryRemove; break;
    case kDbtDeviceRemovePending: op = Op::kRemovePending; break;
    case kDbtDeviceRemoveComplete: op = Op::kRemoveComplete; break;
    default: return 0;
  }
  if (deviceType == kDbtDevtypDeviceInterface) {
    if (name.size() > qx::devnotify::kMaxNameLength) return 0;
    UsbEvtInfo info;
    if (ParseInterfaceBroadcast(name, info)) Raise(op, info);
  } else if (deviceType == kDbtDevtypVolume) {
    // A volume going away is only reported once it has gone.
    if (op == Op::kArrival || op == Op::kRemoveComplete) Raise(op, DriveRecord(unitMask));
  }
  return 0;
}

void CUSBMonitorWnd::Raise(Op op, const UsbEvtInfo& info) {
  // Index walk: a handler may register another one while it runs.
  for (size_t i = 0; i < m_handlers.size(); ++i) {
    IUsbEvtHandler* h = m_handlers[i];
    switch (op) {
      case Op::kArrival: h->OnDeviceArrival(info); break;
      case Op::kQueryRemove: h->OnDeviceQueryRemove(info); break;
      case Op::kRemovePending: h->OnDeviceRemovePending(info); break;
      case Op::kRemoveComplete: h->OnDeviceRemoveComplete(info); break;
    }
  }
}

UsbEvtInfo CUSBMonitorWnd::DriveRecord(uint32_t unitMask) {
  UsbEvtInfo info;
  for (uint32_t i = 0; i < 32; ++i) {
    if ((unitMask >> i) == 1) {
      info.strDevicePath = std::u16string(u"\\\\.\\") + static_cast<char16_t>(u'A' + i) + u":";
      break;
    }
  }
  info.strEnumerator = u"USBSTOR";
  return info;
}

int CUSBMonitorWnd::ParseInterfaceBroadcast(const std::u16string& name, UsbEvtInfo& info) {
  info.strDevicePath = name;
  if (name.size() <= 4) return 0;
  std::u16string s = name.substr(4);  // the "\\?\" prefix, whatever it holds

  size_t hash = s.find(u'#');
  if (hash == npos) return 0;
  info.strEnumerator = s.substr(0, hash);
  if (info.strEnumerator == u"ROOT") return 0;

  size_t last = s.rfind(u'#');
  info.strClassGuid = s.substr(last + 1);
  s.resize(last);
  for (char16_t& c : s) c = (c == u'#') ? u'\\' : AsciiUpper(c);
  info.strDeviceId = s;

  if (EqualsNoCase(info.strEnumerator, u"USB") || EqualsNoCase(info.strEnumerator, u"HID")) {
    size_t vid = s.find(u"VID_");
    if (vid == npos) return 0;
    info.strVendorId = s.substr(vid + 4, 4);
    size_t pid = s.find(u"PID_");
    if (pid == npos) return 0;
    info.strProductId = s.substr(pid + 4, 4);
    return 1;
  }
  if (EqualsNoCase(info.strEnumerator, u"USBSTOR")) {
    // USBSTOR\DISK&VEN_x&PROD_y&REV_z\instance: the vendor text first, the product text second.
    size_t b1 = s.find(u'\\');
    if (b1 == npos) return 0;
    size_t b2 = s.find(u'\\', b1 + 1);
    if (b2 == npos) return 0;
    std::u16string m = s.substr(b1 + 1, b2 - b1 - 1);
    size_t lastAmp = m.rfind(u'&');
    if (lastAmp == npos) return 0;
    m.resize(lastAmp);
    size_t a1 = m.find(u'&');
    if (a1 == npos) return 0;
    size_t a2 = m.find(u'&', a1 + 1);
    if (a2 == npos) return 0;
    std::u16string v = m.substr(0, a2);
    std::u16string p = m.substr(a2 + 1);
    size_t u1 = v.find(u'_');
    if (u1 == npos) return 0;
    info.strProductId = v.substr(u1 + 1);
    size_t u2 = p.find(u'_');
    if (u2 == npos) return 0;
    info.strVendorId = p.substr(u2 + 1);
    return 1;
  }
  return 1;
}
