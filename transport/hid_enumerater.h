#pragma once
// Discovery: the HID devices present that are keys (vendor 0925, product 1234), in discovery order.
#include <list>

#include "transport/ukey_info.h"

class CHidEnumerater : public CUKeyEnumerater {
 public:
  int GetKeyCount(int refresh) override;
  int GetKeyInfo(int index, CUKeyInfo* info) override;

 private:
  bool Scan();

  std::list<CUKeyInfo> m_keys;
};
