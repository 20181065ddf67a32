#pragma once
// What discovery hands out for one key, and the enumerator interface.
#include "base/bytes.h"

class CUKeyInfo {
 public:
  CUKeyInfo();
  virtual ~CUKeyInfo() = default;
  CUKeyInfo(const CUKeyInfo&) = default;
  CUKeyInfo& operator=(const CUKeyInfo&) = default;

  char szProductId[qx::kTextField];
  char szVendorId[qx::kTextField];
  char szDevicePath[qx::kTextField];
  char szSpare2[qx::kTextField];
  char szSpare3[qx::kTextField];
};

class CUKeyEnumerater {
 public:
  virtual ~CUKeyEnumerater() = default;
  // refresh 0: the count of the last scan; otherwise scans again (0 on a failed scan).
  virtual int GetKeyCount(int refresh) = 0;
  // Copies record index into info; 0 when index is beyond the last record.
  virtual int GetKeyInfo(int index, CUKeyInfo* info) = 0;
};
