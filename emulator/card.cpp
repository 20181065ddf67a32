/*
 * Executes one command at a time against the key's persistent KeyState and the session state Card
 * holds itself. Execute takes the challenge left by the previous command, so it serves exactly
 * that command. It drops any keypad wait, parses the command and routes it by class byte: 00 and
 * 80 go to Plain, 84 to Secure. Secure checks a MAC keyed to that challenge and decrypts the data
 * before dispatching. Handlers mark changes to the state file with dirty_, which the caller
 * collects through TakeDirty. Waits set by Verify and ChangePin are completed later through
 * KeypadInput.
 */
#include "emulator/card.h"

#include <openssl/crypto.h>

#include <cstring>

namespace qx::emu {
namespace {

// Reads a big-endian 16-bit value, e.g. bytes 3F 00 give 0x3F00; the caller must make sure two
// bytes are there.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// Each character must lie between '!' and '~', so a space is refused, and must not be '#', which
// KeypadInput uses to split the old PIN from the new one.
bool PinCharsValid(const std::string& s, size_t minLen) {
  if (s.size() < minLen || s.size() > kMaxPin) return false;
  for (char c : s)
    if (c < 0x21 || c > 0x7E || c == '#') return false;
  return true;
}

// state_ is kept as a reference, so the KeyState must outlive the Card.
Card::Card(KeyState& state, const PersonalKeys& keys, std::string factoryPin)
    : state_(state), keys_(keys), factoryPin_(std::move(factoryPin)) {}

Response Card::Execute(const ByteBuffer& command) {
  // A challenge serves exactly the one command after it, whatever that command is.
  ByteBuffer challenge;
  // The swap empties challenge_ before any handler runs, so even a failing or unparsable command
  // uses up the challenge; a GetChallenge in this command fills it again for the next one.
  challenge.swap(challenge_);
  // Any new command ends a keypad wait; the host must send Verify or ChangePin again to start a
  // new one.
  AbandonWait();
  Apdu a;
  if (!ParseApdu(command.data(), command.size(), a)) {
    chain_.active = false;
    return Sw(kSwWrongLength);
  }
  // Only instruction 2A continues a PSO chain, so chained parts must arrive back to back; any
  // other command in between discards the gathered input.
  if (a.ins != 0x2A) chain_.active = false;
  Response r;
  if (a.cla == 0x00 || a.cla == 0x80)
    r = Plain(a, challenge);
  else if (a.cla == 0x84)
    r = Secure(a, command, challenge);
  else
    r = Sw(kSwBadCla);
  Wipe(challenge.data(), challenge.size());
  return r;
}

Response Card::Plain(const Apdu& a, const ByteBuffer& challenge) {
  // P1 and P2 form a 16-bit offset, e.g. P1 01 and P2 20 give 0x0120, which is 288.
  const uint16_t offset = static_cast<uint16_t>((a.p1 << 8) | a.p2);
  switch (a.ins) {
    case 0xA4: return Select(a);
    case 0xB0:
      // A read needs Le and no data; Le 0 stands for 256 bytes.
      if (!a.hasLe || a.lc) return Sw(kSwWrongLength);
      return ReadBinary(offset, a.le ? a.le : 256);
    case 0xD6:
      if (!authenticated_) return Sw(kSwSecurity);
      return UpdateBinary(offset, a.data, a.lc);
    case 0xB2: return ReadRecord(a);
    case 0xDC: return UpdateRecord(a);
    case 0x20: return Verify(a);
    case 0x21: return GetPinStatus();
    case 0x84: return GetChallenge(a);
    case 0x82: return ExternalAuthenticate(a, challenge);
    case 0x46: return GenerateRsa(a);
    case 0xD8: return ExportRsa(a);
    case 0x2A: return Pso(a);
    case 0x70: return GenerateSm2(a);
    case 0x72: return WriteSm2(a);
    case 0xD0: return ExportSm2(a);
    case 0x74: return SignSm2(a);
    case 0x76: return VerifySm2(a);
    case 0x78: return EncryptSm2(a);
    case 0x7A: return DecryptSm2(a);
    case 0x02: return Symmetric(a);
    case 0xF6: return KeyInformation(a);
    case 0x52: return Display(a);
    case 0x0A:
      // Instruction 0A: the buttons go back to rest (disarmed, an unreported press forgotten).
      if (a.lc) return Sw(kSwWrongLength);
      armed_ = 0;
      pendingKey_ = 0;
      return Sw(kSwOk);
    case 0x6E: return KeyRecord(a);
    case 0xEE: return FactoryReset(a);
    default: return Sw(kSwBadIns);
  }
}

Response Card::Secure(const Apdu& a, const ByteBuffer& command, const ByteBuffer& challenge) {
  // This request is handed to KeyData with the challenge, before the MAC check below.
  if (a.ins == 0x6E && a.p1 == 0x03) return KeyData(a, challenge);
  // Secure messaging needs a challenge of at least 8 bytes from the previous command and room for
  // the 4-byte MAC in the data.
  if (challenge.size() < 8 || a.lc < 4) return Sw(kSwSecureMessaging);
  // The MAC covers everything but its own 4 bytes, e.g. with headerAndDataLength 17, bytes 0 to 12
  // are covered and bytes 13 to 16 are the MAC.
  const size_t covered = a.headerAndDataLength - 4;
  Mac4 mac = ComputeMac(keys_.secureMessaging, command.data(), covered, challenge.data());
  if (CRYPTO_memcmp(mac.data(), command.data() + covered, 4) != 0) return Sw(kSwSecureMessaging);
  ByteBuffer plain;
  const size_t m = a.lc - 4;
  // Only the lc - 4 bytes before the MAC are ciphertext; without any, plain stays empty, which B0
  // and D6 refuse and ChangePin takes as the keypad case.
  if (m > 0 && !DecryptData(keys_.secureMessaging, a.data, m, plain)) return Sw(kSwSecureMessaging);
  const uint16_t offset = static_cast<uint16_t>((a.p1 << 8) | a.p2);
  Response r;
  switch (a.ins) {
    case 0xB0: {
      // The plain text is as many zero bytes as the host wants to read.
      if (plain.empty()) {
        r = Sw(kSwWrongLength);
        break;
      }
      Response read = ReadBinary(offset, plain.size());
      // A successful read is answered encrypted and MACed under the same challenge; errors come
      // back as the bare status.
      r = read.sw == kSwOk ? SecureAnswer(read.data, challenge) : read;
      break;
    }
    case 0xD6:
      // No authenticated_ check here: the MAC check above is the only gate for a secure write.
      r = plain.empty() ? Sw(kSwWrongLength) : UpdateBinary(offset, plain.data(), plain.size());
      break;
    case 0xF4: r = ChangePin(a, plain); break;
    case 0x56: r = LoadBlocks(plain); break;
    default: r = Sw(kSwBadIns); break;
  }
  Wipe(plain.data(), plain.size());
  return r;
}

Response Card::SecureAnswer(const ByteBuffer& plain, const ByteBuffer& challenge) {
  Response r;
  if (plain.size() > 255 || !EncryptData(keys_.secureMessaging, plain.data(), plain.size(), r.data))
    return Sw(kSwWrongLength);
  // The MAC is computed over the ciphertext and appended to it, so the answer is ciphertext
  // followed by 4 MAC bytes.
  Mac4 mac = ComputeMac(keys_.secureMessaging, r.data.data(), r.data.size(), challenge.data());
  r.data.insert(r.data.end(), mac.begin(), mac.end());
  return r;
}

// Files -------------------------------------------------------------------------------------------

Response Card::Select(const Apdu& a) {
  if (a.lc != 2) return Sw(kSwWrongLength);
  if ((a.p1 != 0x00 && a.p1 != 0x02) || a.p2 != 0x00) return Sw(kSwBadP1P2);
  uint16_t id = U16(a.data);
  // An unknown identifier leaves the previous selection in place.
  if (!state_.files.count(id)) return Sw(kSwFileNotFound);
  current_ = id;
  return Sw(kSwOk);
}

EmuFile* Card::Current(uint16_t& sw, bool forRecords) {
  auto it = state_.files.find(current_);
  // current_ 0 means nothing is selected, which is what ResetSession sets; a directory cannot be
  // read or written as data.
  if (current_ == 0 || it == state_.files.end() || it->second.kind == FileKind::kDirectory) {
    sw = kSwNotAllowed;
    return nullptr;
  }
  EmuFile& f = it->second;
  // Private key files are never served through binary or record access.
  if (f.kind == FileKind::kPrivateKey) {
    sw = kSwSecurity;
    return nullptr;
  }
  // Record files only answer record commands, and other files only answer binary ones.
  if ((f.kind == FileKind::kRecords) != forRecords) {
    sw = kSwIncompatibleFile;
    return nullptr;
  }
  return &f;
}

Response Card::ReadBinary(uint16_t offset, size_t n) {
  uint16_t sw = kSwOk;
  EmuFile* f = Current(sw, false);
  if (!f) return Sw(sw);
  // The offset is checked before size - offset is taken, so the subtraction cannot wrap.
  if (offset > f->data.size()) return Sw(kSwBadOffset);
  if (n > f->data.size() - offset) return Sw(kSwWrongLength);
  return Response{ByteBuffer(f->data.begin() + offset, f->data.begin() + offset + static_cast<std::ptrdiff_t>(n)), kSwOk};
}

Response Card::UpdateBinary(uint16_t offset, const uint8_t* data, size_t n) {
  uint16_t sw = kSwOk;
  EmuFile* f = Current(sw, false);
  if (!f) return Sw(sw);
  if (n == 0) return Sw(kSwWrongLength);
  if (offset > f->data.size()) return Sw(kSwBadOffset);
  if (n > f->data.size() - offset) return Sw(kSwWrongLength);
  // Writes never grow a file: the whole range must lie inside its current size.
  std::memcpy(f->data.data() + offset, data, n);
  dirty_ = true;
  return Sw(kSwOk);
}

Response Card::ReadRecord(const Apdu& a) {
  uint16_t sw = kSwOk;
  EmuFile* f = Current(sw, true);
  if (!f) return Sw(sw);
  if (a.lc || !a.hasLe) return Sw(kSwWrongLength);
  if (a.p2 != 0x00 && a.p2 != 0x04) return Sw(kSwBadP1P2);
  // Only whole records count, and they are numbered from 1, e.g. a file 3.5 records long holds
  // records 1 to 3.
  size_t count = f->data.size() / kRecordLength;
  if (a.p1 == 0 || a.p1 > count) return Sw(kSwRecordNotFound);
  // Le 0 means one record; a larger Le is accepted, but only one record is returned.
  size_t want = a.le ? a.le : kRecordLength;
  if (want < kRecordLength) return Sw(kSwWrongLength);
  auto begin = f->data.begin() + static_cast<std::ptrdiff_t>((a.p1 - 1) * kRecordLength);
  return Response{ByteBuffer(begin, begin + kRecordLength), kSwOk};
}

Response Card::UpdateRecord(const Apdu& a) {
  if (!authenticated_) return Sw(kSwSecurity);
  uint16_t sw = kSwOk;
  EmuFile* f = Current(sw, true);
  if (!f) return Sw(sw);
  if (a.lc != kRecordLength) return Sw(kSwWrongLength);
  if (a.p2 != 0x00 && a.p2 != 0x04) return Sw(kSwBadP1P2);
  size_t count = f->data.size() / kRecordLength;
  if (a.p1 == 0 || a.p1 > count) return Sw(kSwRecordNotFound);
  std::memcpy(f->data.data() + (a.p1 - 1) * kRecordLength, a.data, kRecordLength);
  dirty_ = true;
  return Sw(kSwOk);
}

// PIN ---------------------------------------------------------------------------------------------

Response Card::GetPinStatus() {
  // Two bytes: the maximum tries, then the tries left.
  return Response{{state_.pin.maxTries, state_.pin.triesLeft}, kSwOk};
}

Response Card::CheckPin(const uint8_t* pin, size_t n) {
  // A blocked PIN is not compared at all, so triesLeft never drops below 0 here.
  if (state_.pin.triesLeft == 0) return Sw(kSwBlocked);
  if (n > 0 && n <= kMaxPin && PinMatches(state_.pin, pin, n)) {
    if (state_.pin.triesLeft != state_.pin.maxTries) dirty_ = true;
    state_.pin.triesLeft = state_.pin.maxTries;
    pinVerified_ = true;
    return Sw(kSwOk);
  }
  pinVerified_ = false;
  // Each mismatch costs one try and is saved; the status carries the remaining count in its low
  // bits, e.g. 2 left gives kSwTriesLeftBase | 2.
  --state_.pin.triesLeft;
  dirty_ = true;
  return Sw(static_cast<uint16_t>(kSwTriesLeftBase | state_.pin.triesLeft));
}

Response Card::Verify(const Apdu& a) {
  if (a.hasLe) return Sw(kSwWrongLength);
  // Without data the PIN comes from the keypad: OK only means the wait has started, and the result
  // arrives through KeypadInput.
  if (a.lc == 0) {
    if (state_.pin.triesLeft == 0) return Sw(kSwBlocked);
    wait_ = Wait::kKeypadVerify;
    return Sw(kSwOk);
  }
  return CheckPin(a.data, a.lc);
}

Response Card::ChangeWith(const std::string& oldPin, const std::string& newPin) {
  if (state_.pin.triesLeft == 0) return Sw(kSwBlocked);
  // A wrong old PIN costs a try; a right one refills the counter before the new PIN is checked.
  Response r = CheckPin(reinterpret_cast<const uint8_t*>(oldPin.data()), oldPin.size());
  if (r.sw != kSwOk) return r;
  if (!PinCharsValid(newPin, kMinNewPin)) return Sw(kSwBadData);
  if (!SetPin(state_.pin, reinterpret_cast<const uint8_t*>(newPin.data()), newPin.size())) return Sw(kSwMemory);
  pinVerified_ = false;
  dirty_ = true;
  return Sw(kSwOk);
}

Response Card::ChangePin(const Apdu& a, const ByteBuffer& plain) {
  if (a.p2 != 0x0C || (a.p1 != 0x01 && a.p1 != 0x03)) return Sw(kSwBadP1P2);
  if (plain.empty()) {
    // No data: both PINs are typed on the keypad.
    if (a.p1 != 0x03) return Sw(kSwBadData);
    if (state_.pin.triesLeft == 0) return Sw(kSwBlocked);
    wait_ = Wait::kKeypadChange;
    keypadOld_.clear();
    keypadHaveOld_ = false;
    return Sw(kSwOk);
  }
  // old length, old PIN, new length, new PIN.
  size_t oldLen = plain[0];
  // The layout is a length, the old PIN, a length and the new PIN, e.g. 04 "1234" 04 "abcd" is 10
  // bytes; both checks keep the lengths inside plain and allow no trailing bytes.
  if (1 + oldLen + 1 > plain.size()) return Sw(kSwBadData);
  size_t newLen = plain[1 + oldLen];
  if (2 + oldLen + newLen != plain.size()) return Sw(kSwBadData);
  std::string oldPin(plain.begin() + 1, plain.begin() + 1 + static_cast<std::ptrdiff_t>(oldLen));
  std::string newPin(plain.begin() + 2 + static_cast<std::ptrdiff_t>(oldLen), plain.end());
  Response r;
  if (a.p1 == 0x01) {
    r = oldLen ? ChangeWith(oldPin, newPin) : Sw(kSwBadData);
  } else if (!authenticated_ || oldLen != 0) {
    // Setting the PIN without the old one is the issuer's reset: it needs the authenticated session.
    r = Sw(kSwSecurity);
  } else if (!PinCharsValid(newPin, kMinNewPin)) {
    r = Sw(kSwBadData);
  } else {
    r = SetPin(state_.pin, reinterpret_cast<const uint8_t*>(newPin.data()), newPin.size()) ? Sw(kSwOk) : Sw(kSwMemory);
    pinVerified_ = false;
    dirty_ = true;
  }
  Wipe(oldPin.data(), oldPin.size());
  Wipe(newPin.data(), newPin.size());
  return r;
}

bool Card::KeypadInput(const std::string& keys, Response& out, std::string& error) {
  error.clear();
  if (wait_ != Wait::kKeypadVerify && wait_ != Wait::kKeypadChange) {
    error = "the key is not waiting for keypad input";
    return false;
  }
  if (wait_ == Wait::kKeypadVerify) {
    if (!PinCharsValid(keys, 1)) {
      error = "keypad input must be 1 to 16 printable characters";
      return false;
    }
    wait_ = Wait::kNone;
    out = CheckPin(reinterpret_cast<const uint8_t*>(keys.data()), keys.size());
    return true;
  }
  std::string oldPin, newPin;
  // With '#' the entry holds both PINs; a second '#' stays in the new part and fails
  // PinCharsValid.
  size_t hash = keys.find('#');
  if (hash != std::string::npos) {
    if (keypadHaveOld_) {
      error = "the old PIN was already typed: type the new PIN alone";
      return false;
    }
    oldPin = keys.substr(0, hash);
    newPin = keys.substr(hash + 1);
  } else if (!keypadHaveOld_) {
    if (!PinCharsValid(keys, 1)) {
      error = "keypad input must be 1 to 16 printable characters";
      return false;
    }
    // The first half of a two-step change is only stored; nothing is checked against the key yet.
    keypadOld_ = keys;
    keypadHaveOld_ = true;
    return false;  // the new PIN is still to come
  } else {
    oldPin = keypadOld_;
    newPin = keys;
  }
  if (!PinCharsValid(oldPin, 1) || !PinCharsValid(newPin, 1)) {
    Wipe(oldPin.data(), oldPin.size());
    Wipe(newPin.data(), newPin.size());
    error = "keypad input must be 1 to 16 printable characters";
    return false;
  }
  wait_ = Wait::kNone;
  Wipe(keypadOld_.data(), keypadOld_.size());
  keypadOld_.clear();
  keypadHaveOld_ = false;
  out = ChangeWith(oldPin, newPin);
  Wipe(oldPin.data(), oldPin.size());
  Wipe(newPin.data(), newPin.size());
  return true;
}

Response Card::KeypadCancel() {
  AbandonWait();
  return Sw(kSwCancelled);
}

void Card::AbandonWait() {
  wait_ = Wait::kNone;
  Wipe(keypadOld_.data(), keypadOld_.size());
  keypadOld_.clear();
  keypadHaveOld_ = false;
}

// Only session state goes; KeyState, with its files and PIN counter, stays as it is.
void Card::ResetSession() {
  AbandonWait();
  authenticated_ = false;
  pinVerified_ = false;
  Wipe(challenge_.data(), challenge_.size());
  challenge_.clear();
  current_ = 0;
  chain_ = Chain{};
  screen_.fill(0);
  armed_ = 0;
  pendingKey_ = 0;
  for (auto& b : blocks_) Wipe(b.data(), b.size());
  blockCount_ = 0;
}

// Authentication -----------------------------------------------------------------------------------

Response Card::GetChallenge(const Apdu& a) {
  // A challenge is 1 to 32 random bytes, kept in challenge_ for the next command only.
  if (a.lc || !a.hasLe || a.le == 0 || a.le > 32) return Sw(kSwWrongLength);
  ByteBuffer c(a.le, 0);
  if (!RandomBytes(c.data(), c.size())) return Sw(kSwMemory);
  challenge_ = c;
  return Response{c, kSwOk};
}

Response Card::ExternalAuthenticate(const Apdu& a, const ByteBuffer& challenge) {
  if (a.lc != 16) return Sw(kSwWrongLength);
  // External authentication needs a 16-byte challenge, although secure messaging accepts any
  // challenge of at least 8 bytes.
  if (challenge.size() != 16) return Sw(kSwConditions);
  uint8_t expect[16];
  // The expected answer is the challenge enciphered with the authentication key under triple DES
  // ECB.
  if (!TdesEcb(keys_.authentication, true, challenge.data(), 16, expect)) return Sw(kSwMemory);
  // A failed attempt also clears an earlier successful authentication.
  authenticated_ = CRYPTO_memcmp(expect, a.data, 16) == 0;
  return Sw(authenticated_ ? kSwOk : kSwSecurity);
}

}  // namespace qx::emu
