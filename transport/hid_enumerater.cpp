#include "transport/hid_enumerater.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace {

// The four characters after marker in the upper-cased path, or nothing when the marker is missing.
void CopyIdAfter(const std::string& upper, const char* marker, char* field) {
  size_t at = upper.find(marker);
  if (at == std::string::npos) return;
  std::string id = upper.substr(at + std::strlen(marker), 4);
  std::memcpy(field, id.data(), id.size());
}

}  // namespace

int CHidEnumerater::GetKeyCount(int refresh) {
  if (refresh == 0) return static_cast<int>(m_keys.size());
  m_keys.clear();
  if (!Scan()) return 0;
  return static_cast<int>(m_keys.size());
}

int CHidEnumerater::GetKeyInfo(int index, CUKeyInfo* info) {
  if (index < 0 || static_cast<size_t>(index) >= m_keys.size() || info == nullptr) return 0;
  auto it = m_keys.begin();
  std::advance(it, index);
  *info = *it;
  return 1;
}

bool CHidEnumerater::Scan() {
  std::vector<qx::hid::DeviceInfo> devices;
  if (!qx::hid::Backend().Enumerate(devices)) return false;
  for (const auto& d : devices) {
    // A path that does not fit the record's field ends the scan rather than being cut.
    if (d.path.size() + 1 > qx::kTextField || d.path.find('\0') != std::string::npos) return false;
    CUKeyInfo key;
    std::memcpy(key.szDevicePath, d.path.data(), d.path.size());
    std::string upper = d.path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    CopyIdAfter(upper, "VID_", key.szVendorId);
    CopyIdAfter(upper, "PID_", key.szProductId);
    if (strcasecmp(key.szVendorId, "0925") == 0 && strcasecmp(key.szProductId, "1234") == 0) m_keys.push_back(key);
  }
  return true;
}
