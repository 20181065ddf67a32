// The key's screen, buttons, identification and the commands of its own.
#include <cstring>

#include "emulator/card.h"

namespace qx::emu {
namespace {

constexpr size_t kHalfLine = 128;  // column bytes of one display write: 8 cells of 8 × 16

// Bits of the key record's permission bitmap that arm the buttons.
constexpr uint16_t kArmCancel = 1u << 0;
constexpr uint16_t kArmConfirm = 1u << 1;
constexpr uint16_t kArmUp = 1u << 4;
constexpr uint16_t kArmDown = 1u << 5;

}  // namespace

Response Card::Display(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return Sw(kSwBadP1P2);
  if (a.lc == 3 + kHalfLine && a.data[0] == 0x03) {
    // 03 PG CO, then four blocks of 32 bytes: upper page of cell 2k, upper of 2k+1, lower of 2k,
    // lower of 2k+1; the upper page is PG, the lower PG + 1, the cells start at column CO.
    const size_t page = a.data[1];
    const size_t column = a.data[2];
    if (page + 1 >= kScreenPages || column + 64 > kScreenWidth) return Sw(kSwBadP1P2);
    const uint8_t* bytes = a.data + 3;
    for (size_t block = 0; block < 4; ++block) {
      for (size_t half = 0; half < 2; ++half) {
        const size_t cellColumn = column + (block * 2 + half) * 8;
        for (size_t x = 0; x < 8; ++x) {
          screen_[page * kScreenWidth + cellColumn + x] = bytes[block * 32 + half * 8 + x];
          screen_[(page + 1) * kScreenWidth + cellColumn + x] = bytes[block * 32 + 16 + half * 8 + x];
        }
      }
    }
    return Sw(kSwOk);
  }
  // 80 52 00 00 00 00 00 clears the screen; 80 52 00 00 01 04 00 ends a transaction display: the
  // screen is cleared and the buttons go back to rest.
  if (a.lc == 0) {
    screen_.fill(0);
    return Sw(kSwOk);
  }
  if (a.lc == 1 && a.data[0] == 0x04) {
    screen_.fill(0);
    armed_ = 0;
    pendingKey_ = 0;
    return Sw(kSwOk);
  }
  return Sw(kSwBadData);
}

Response Card::KeyRecord(const Apdu& a) {
  if (a.p2 != 0) return Sw(kSwBadP1P2);
  if (a.p1 == 0x02) {
    // Key state: the last button pressed, reported once.
    if (a.lc) return Sw(kSwWrongLength);
    Response r{{pendingKey_}, kSwOk};
    pendingKey_ = 0;
    return r;
  }
  if (a.p1 != 0x01) return Sw(kSwBadP1P2);
  // mode, size, 10 bitmap bytes, FF, algorithm flag, [algorithm, [02, record, name length, name]]
  if (a.lc < 14) return Sw(kSwWrongLength);
  const uint8_t* rec = a.data;
  if (rec[0] > 4 || rec[12] != 0xFF || rec[13] > 1) return Sw(kSwBadData);
  if (rec[13] == 1 && a.lc < 16) return Sw(kSwWrongLength);
  if (rec[0] == 4) {
    uint16_t bits = 0;
    for (unsigned k = 0; k < 10; ++k)
      if (rec[2 + k / 8] & (0x80u >> (k % 8))) bits = static_cast<uint16_t>(bits | (1u << k));
    armed_ = bits;
  }
  // Records of the other modes carry a container's permissions; this key grants every use and only
  // checks their form.
  return Sw(kSwOk);
}

bool Card::Press(Button b) {
  uint16_t bit = 0;
  uint8_t code = 0;
  switch (b) {
    case Button::kConfirm: bit = kArmConfirm; code = 0x0D; break;
    case Button::kCancel: bit = kArmCancel; code = 0x1B; break;
    case Button::kUp: bit = kArmUp; code = '.'; break;
    case Button::kDown: bit = kArmDown; code = '#'; break;
  }
  if (!(armed_ & bit)) return false;
  pendingKey_ = code;
  armed_ = 0;
  return true;
}

Response Card::KeyInformation(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != 0x04) return Sw(kSwBadP1P2);
  Response r;
  r.data.assign(state_.serial.begin(), state_.serial.end());
  r.data.push_back(0);
  return r;
}

Response Card::KeyData(const Apdu& a, const ByteBuffer& challenge) {
  // 84 6E 03 P2 after a challenge: 0 the identification text, 1 the label, 2 the PIN counters and
  // the session flags; encrypted like every protected answer.
  if (challenge.size() < 8) return Sw(kSwSecureMessaging);
  if (a.lc) return Sw(kSwWrongLength);
  ByteBuffer plain;
  switch (a.p2) {
    case 0: plain.assign(state_.serial.begin(), state_.serial.end()); break;
    case 1: {
      const ByteBuffer& label = state_.files[kFileLabel].data;
      size_t n = 0;
      while (n < label.size() && label[n]) ++n;
      plain.assign(label.begin(), label.begin() + static_cast<std::ptrdiff_t>(n));
      break;
    }
    case 2:
      plain = {state_.pin.maxTries, state_.pin.triesLeft, static_cast<uint8_t>(authenticated_ ? 1 : 0),
               static_cast<uint8_t>(pinVerified_ ? 1 : 0)};
      break;
    default: return Sw(kSwBadP1P2);
  }
  return SecureAnswer(plain, challenge);
}

Response Card::LoadBlocks(const ByteBuffer& plain) {
  // count, then per block its number and 16 bytes; kept for the session.
  if (plain.empty() || plain[0] < 1 || plain[0] > 4 || plain.size() != 1 + plain[0] * 17u) return Sw(kSwBadData);
  const size_t count = plain[0];
  for (size_t i = 0; i < count; ++i) {
    if (plain[1 + i * 17] != i) return Sw(kSwBadData);
  }
  for (size_t i = 0; i < count; ++i) std::memcpy(blocks_[i].data(), &plain[2 + i * 17], 16);
  blockCount_ = count;
  return Sw(kSwOk);
}

Response Card::FactoryReset(const Apdu& a) {
  // 80 EE 00 00 00: wipes containers, keys, certificates and the label and restores the factory PIN,
  // its counter and the PIN state flag. Only an authenticated session may do it.
  if (a.p1 != 0 || a.p2 != 0 || a.lc) return Sw(kSwBadP1P2);
  if (!authenticated_) return Sw(kSwSecurity);
  WipeToFactory(state_);
  if (!SetPin(state_.pin, reinterpret_cast<const uint8_t*>(factoryPin_.data()), factoryPin_.size()))
    return Sw(kSwMemory);
  state_.pin.triesLeft = state_.pin.maxTries;
  pinVerified_ = false;
  current_ = 0;
  screen_.fill(0);
  armed_ = 0;
  pendingKey_ = 0;
  dirty_ = true;
  return Sw(kSwOk);
}

}  // namespace qx::emu
