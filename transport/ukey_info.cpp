#include "transport/ukey_info.h"

#include <cstring>

CUKeyInfo::CUKeyInfo() {
  std::memset(szProductId, 0, sizeof szProductId);
  std::memset(szVendorId, 0, sizeof szVendorId);
  std::memset(szDevicePath, 0, sizeof szDevicePath);
  std::memset(szSpare2, 0, sizeof szSpare2);
  std::memset(szSpare3, 0, sizeof szSpare3);
}

static_assert(sizeof(CUKeyInfo::szDevicePath) == 260);
