#include "emulator/apdu.h"

namespace qx::emu {

bool ParseApdu(const uint8_t* b, size_t n, Apdu& out) {
  if (!b || n < 4) return false;
  Apdu a;
  a.cla = b[0];
  a.ins = b[1];
  a.p1 = b[2];
  a.p2 = b[3];
  a.headerAndDataLength = 4;
  if (n == 4) {
    out = a;
    return true;
  }
  if (n == 5) {
    a.hasLe = true;
    a.le = b[4];
    a.headerAndDataLength = 4;
    out = a;
    return true;
  }
  size_t pos;
  if (b[4] != 0) {
    a.lc = b[4];
    pos = 5;
  } else {
    // Extended length: 00 LH LL.
    if (n < 7) return false;
    a.lc = (static_cast<size_t>(b[5]) << 8) | b[6];
    pos = 7;
  }
  if (a.lc > n - pos) return false;
  a.data = b + pos;
  pos += a.lc;
  a.headerAndDataLength = pos;
  size_t rest = n - pos;
  if (rest == 1) {
    a.hasLe = true;
    a.le = b[pos];
  } else if (rest != 0) {
    return false;
  }
  out = a;
  return true;
}

}  // namespace qx::emu
