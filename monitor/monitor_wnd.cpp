#include "monitor/monitor_wnd.h"

namespace {

using qx::devnotify::kDbtDeviceArrival;
using qx::devnotify::kDbtDeviceQueryRemove;
using qx::devnotify::kDbtDeviceRemoveComplete;
using qx::devnotify::kDbtDeviceRemovePending;
using qx::devnotify::kDbtDevtypDeviceInterface;

constexpr size_t npos = std::string::npos;

}  // namespace

int CUSBMonitorWndA::RegisterHandler(IUsbEvtHandler* handler) {
  if (!Create()) return 0;
  m_handlers.push_back(handler);
  return 1;
}

void CUSBMonitorWndA::DispatchPending() {
  for (const auto& b : TakePending()) OnDeviceChange(b.eventCode, b.deviceType, b.name);
}

long CUSBMonitorWndA::OnDeviceChange(uint32_t eventCode, uint32_t deviceType, const std::string& name) {
  if (!IsCreated() || deviceType != kDbtDevtypDeviceInterface || name.size() > qx::devnotify::kMaxNameLength) {
    return 0;
  }
  if (eventCode != kDbtDeviceArrival && eventCode != kDbtDeviceQueryRemove && eventCode != kDbtDeviceRemovePending &&
      eventCode != kDbtDeviceRemoveComplete) {
    return 0;
  }
  UsbEvtInfoA info;
  if (!ParseInterfaceBroadcast(name, info)) return 0;
  for (size_t i = 0; i < m_handlers.size(); ++i) {
    IUsbEvtHandler* h = m_handlers[i];
    switch (eventCode) {
      case kDbtDeviceArrival: h->OnDeviceArrival(info); break;
      case kDbtDeviceQueryRemove: h->OnDeviceQueryRemove(info); break;
      case kDbtDeviceRemovePending: h->OnDeviceRemovePending(info); break;
      default: h->OnDeviceRemoveComplete(info); break;
    }
  }
  return 0;
}

int CUSBMonitorWndA::ParseInterfaceBroadcast(const std::string& name, UsbEvtInfoA& info) {
  info.strDevicePath = name;
  std::string s = name.size() > 4 ? name.substr(4) : std::string();  // the "\\?\" prefix, unread

  size_t last = s.rfind('#');
  if (last == npos) return 0;
  info.strClassGuid = s.substr(last + 1);
  s.resize(last);
  for (char& c : s) {
    if (c == '#') c = '\\';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  info.strDeviceId = s;

  size_t b1 = s.find('\\');
  if (b1 == npos) return 0;
  size_t b2 = s.find('\\', b1 + 1);
  if (b2 == npos) return 0;
  std::string m = s.substr(b1 + 1, b2 - b1 - 1);  // a key: VID_0925&PID_1234
  size_t amp = m.find('&');
  if (amp == npos) return 0;
  std::string v = m.substr(0, amp), p = m.substr(amp + 1);
  size_t u1 = v.find('_');
  if (u1 == npos) return 0;
  info.strVendorId = v.substr(u1 + 1);
  size_t u2 = p.find('_');
  if (u2 == npos) return 0;
  info.strProductId = p.substr(u2 + 1);  // with any "&" parts that follow it
  info.strEnumerator = s.substr(0, b1);
  return info.strEnumerator == "ROOT" ? 0 : 1;
}
