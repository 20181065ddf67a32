// Feeds the virtual key a sequence of host reports and customer actions. The input is a list of
// steps, each a tag byte and its bytes:
//   0 L bytes  one raw host report (L bytes, padded to the report length)
//   1          read one answer report
//   2 L bytes  one command sent as a well-formed frame cut into reports, then its answer read
//   3 L bytes  keypad input
//   4          keypad cancel
//   5 b        press button b % 4
//   6          unplug
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "emulator/virtual_key.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace {

const qx::KeySettings& Settings() {
  static qx::KeySettings s = [] {
    qx::KeySettings k;
    std::string error;
    if (!qx::LoadKeySettings(qxtest::SourcePath() + "/config/qxukey-keys.ini", k, error)) std::abort();
    return k;
  }();
  return s;
}

void ReadAnswer(qx::emu::VirtualKey& key) {
  uint8_t r[qx::emu::kReportLength];
  for (int i = 0; i < 64; ++i) {  // bounded: a waiting key answers busy for ever
    r[0] = 3;
    if (!key.GetFeature(r, sizeof r) || r[2] == 0xFF || r[0] == 0) return;
  }
}

void SendFrame(qx::emu::VirtualKey& key, const uint8_t* cmd, size_t n) {
  const size_t c = qx::emu::kReportLength - 9;
  uint8_t frame[3 + 255];
  frame[0] = 0xA1;
  frame[1] = 0;
  frame[2] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) frame[3 + i] = cmd[i];
  size_t total = n + 3, pos = 0;
  while (pos < total) {
    size_t rem = total - pos, k = rem > c ? c : rem;
    uint8_t r[qx::emu::kReportLength] = {};
    r[0] = 3;
    r[1] = rem > c;
    r[2] = 0x0C;
    r[3] = static_cast<uint8_t>(rem >> 8);  // frames of 253 bytes and more need the high byte
    r[4] = static_cast<uint8_t>(rem);
    r[6] = static_cast<uint8_t>(k);
    for (size_t i = 0; i < k; ++i) r[8 + i] = frame[pos + i];
    key.SetFeature(r, sizeof r);
    pos += k;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto key = qx::emu::VirtualKey::CreateTransient("fuzz", Settings(), error);
  if (!key) std::abort();
  size_t pos = 0;
  int steps = 0;
  while (pos < size && ++steps < 256) {
    uint8_t tag = data[pos++] % 7;
    size_t len = 0;
    if (tag == 0 || tag == 2 || tag == 3) {
      if (pos >= size) break;
      len = data[pos++];
      if (len > size - pos) len = size - pos;
    }
    const uint8_t* p = data + pos;
    pos += len;
    switch (tag) {
      case 0: {
        uint8_t r[qx::emu::kReportLength] = {};
        for (size_t i = 0; i < len && i < sizeof r; ++i) r[i] = p[i];
        key->SetFeature(r, sizeof r);
        break;
      }
      case 1: ReadAnswer(*key); break;
      case 2:
        if (len) SendFrame(*key, p, len);
        ReadAnswer(*key);
        break;
      case 3: key->KeypadDigits(std::string(reinterpret_cast<const char*>(p), len), error); break;
      case 4: key->KeypadCancel(error); break;
      case 5:
        if (pos < size) key->Press(static_cast<qx::emu::Button>(data[pos++] % 4), error);
        break;
      case 6: key->Unplug(); break;
    }
  }
  return 0;
}
