// The card behind the scripted key: its file system, PIN and secure messaging.
#include "tests/support/fake_key.h"

#include <algorithm>
#include <cstring>

#include "ukey/secure_messaging.h"

namespace qx::testing {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

KeyAnswer Sw(uint16_t sw) { return KeyAnswer{{}, sw}; }

constexpr uint16_t kNameFileBase = 0x6001;
uint16_t PublicFile(uint32_t spec, uint8_t i) { return static_cast<uint16_t>((spec == 2 ? 0x6101 : 0x6111) + i); }
uint16_t PrivateFile(uint32_t spec, uint8_t i) { return static_cast<uint16_t>((spec == 2 ? 0x6201 : 0x6211) + i); }
uint16_t CertFile(uint32_t spec, uint8_t i) { return static_cast<uint16_t>((spec == 2 ? 0x6301 : 0x6311) + i); }

}  // namespace

void FakeKey::Personalise(const std::string& label, const std::string& newPin) {
  std::lock_guard g(lock);
  personalised_ = true;
  binaries[0x3F00] = {};
  binaries[0x5000] = {};
  binaries[0x5003] = {0x00};
  ByteBuffer l(64, 0);
  std::memcpy(l.data(), label.data(), std::min<size_t>(label.size(), 64));
  binaries[0x5004] = l;
  binaries[0x5031] = {0x50, 0x32, 0x04, 0x50, 0x61, 0x04, 0x00, 0x00, 0x00, 0x50, 0x71, 0x01};
  for (uint32_t spec : {2u, 1u}) {
    std::vector<Record>& dir = records[spec == 2 ? 0x5032 : 0x5061];
    dir.assign(4, Record{});
    for (uint8_t i = 0; i < 4; ++i) {
      const uint16_t files[4] = {static_cast<uint16_t>(kNameFileBase + i), PublicFile(spec, i), PrivateFile(spec, i),
                                 CertFile(spec, i)};
      for (int f = 0; f < 4; ++f) {
        dir[i][4 + 2 * f] = static_cast<uint8_t>(files[f] >> 8);
        dir[i][5 + 2 * f] = static_cast<uint8_t>(files[f]);
      }
      binaries[files[0]] = ByteBuffer(256, 0);
      binaries[files[1]] = ByteBuffer(264, 0);
      binaries[files[2]] = ByteBuffer(264, 0);
      binaries[files[3]] = ByteBuffer(2048, 0);
    }
  }
  records[0x5071] = {Record{0, 0, 0, 0, 0x64, 0x01, 0, 0, 0, 0, 0x64, 0x02}};
  binaries[0x6401] = ByteBuffer(264, 0);
  binaries[0x6402] = ByteBuffer(256, 0);
  pin.assign(newPin.begin(), newPin.end());
  triesLeft = maxTries;
}

void FakeKey::AddContainer(const std::string& name, uint32_t keySpec, uint8_t index, uint8_t flags, uint16_t algorithm,
                           const ByteBuffer& certificate) {
  std::lock_guard g(lock);
  Record& rec = records[keySpec == 2 ? 0x5032 : 0x5061].at(index);
  rec[0] = static_cast<uint8_t>(flags | 0x08 | (certificate.empty() ? 0 : 0x80));
  rec[2] = static_cast<uint8_t>(algorithm >> 8);
  rec[3] = static_cast<uint8_t>(algorithm);
  ByteBuffer& nameFile = binaries[Be16(rec.data() + 4)];
  std::fill(nameFile.begin(), nameFile.end(), 0);
  std::memcpy(nameFile.data(), name.data(), name.size());
  if (!certificate.empty()) {
    ByteBuffer& cert = binaries[Be16(rec.data() + 10)];
    if (cert.size() < certificate.size()) cert.resize(certificate.size());
    std::copy(certificate.begin(), certificate.end(), cert.begin());
  }
}

ByteBuffer* FakeKey::Selected() {
  auto it = binaries.find(selected_);
  return it == binaries.end() ? nullptr : &it->second;
}

KeyAnswer FakeKey::Card(const ByteBuffer& c) {
  if (c[0] == 0x84 && c[1] != 0x6E) return Protected(c);
  if (c[0] == 0x80 && c[1] == 0x84) {
    challengeLength_ = std::min<size_t>(c.size() > 4 ? c[4] : 0, sizeof challenge_);
    ByteBuffer data(c[4]);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x5A ^ (i * 37 + log.size()));
    std::memcpy(challenge_, data.data(), challengeLength_);
    return KeyAnswer{data, 0x9000};
  }
  KeyAnswer a = Plain(c);
  challengeLength_ = 0;
  return a;
}

KeyAnswer FakeKey::VerifyPin(const ByteBuffer& entered) {
  if (triesLeft == 0) return Sw(0x6983);
  if (entered == pin) {
    triesLeft = maxTries;
    return Sw(0x9000);
  }
  --triesLeft;
  return Sw(static_cast<uint16_t>(0x63C0 | triesLeft));
}

KeyAnswer FakeKey::Plain(const ByteBuffer& c) {
  const uint8_t cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
  const uint8_t lc = c.size() > 4 ? c[4] : 0;
  if (cla == 0x00 && ins == 0xA4) {
    if (c.size() < 7) return Sw(0x6700);
    uint16_t id = Be16(c.data() + 5);
    if (!binaries.count(id) && !records.count(id)) return Sw(0x6A82);
    selected_ = id;
    return Sw(0x9000);
  }
  if (cla == 0x00 && ins == 0xB0) {
    ByteBuffer* f = Selected();
    size_t off = p1 << 8 | p2;
    if (f == nullptr) return Sw(0x6986);
    if (off >= f->size() && lc != 0) return Sw(0x6B00);
    size_t n = std::min<size_t>(lc, f->size() - off);
    return KeyAnswer{ByteBuffer(f->begin() + off, f->begin() + off + n), 0x9000};
  }
  if (cla == 0x00 && ins == 0xD6) {
    ByteBuffer* f = Selected();
    size_t off = p1 << 8 | p2;
    if (f == nullptr) return Sw(0x6986);
    if (f->size() < off + lc) f->resize(off + lc);
    std::copy(c.begin() + 5, c.begin() + 5 + lc, f->begin() + off);
    return Sw(0x9000);
  }
  if (cla == 0x00 && (ins == 0xB2 || ins == 0xDC)) {
    auto it = records.find(selected_);
    if (it == records.end()) return Sw(0x6981);
    if (p1 == 0 || p1 > it->second.size()) return Sw(0x6A83);
    Record& rec = it->second[p1 - 1];
    if (ins == 0xB2) return KeyAnswer{ByteBuffer(rec.begin(), rec.end()), 0x9000};
    if (lc != 12) return Sw(0x6700);
    std::copy(c.begin() + 5, c.begin() + 17, rec.begin());
    return Sw(0x9000);
  }
  if (cla == 0x00 && ins == 0x20) {
    if (p1 == 0x00) {
      if (keypadEntries.empty()) return Sw(0x6984);
      ByteBuffer typed = keypadEntries.front();
      keypadEntries.pop_front();
      if (typed.empty()) return Sw(0x6984);
      return VerifyPin(typed);
    }
    ++verifyCount;
    return VerifyPin(ByteBuffer(c.begin() + 5, c.begin() + 5 + lc));
  }
  if (cla == 0x80 && ins == 0x21) return KeyAnswer{{0x01, triesLeft}, 0x9000};
  if (cla == 0x00 && ins == 0x82) {
    // The host proves the authentication key on the challenge just issued.
    if (challengeLength_ != 16 || lc != 16) return Sw(0x6982);
    auto key = BuildPersonalisedKey(PersonalisedKey::kAuthentication);
    uint8_t expected[16];
    if (!key || !EncryptBlock16(*key, challenge_, expected, 16) || std::memcmp(expected, c.data() + 5, 16) != 0)
      return Sw(0x6982);
    return Sw(0x9000);
  }
  if (cla == 0x80 && ins == 0xF6) return KeyAnswer{keyInformation, 0x9000};
  if (cla == 0x80 && (ins == 0x52 || ins == 0x0A)) return Sw(0x9000);
  if (cla == 0x80 && ins == 0x6E && p1 == 0x01) return Sw(0x9000);
  if (cla == 0x80 && ins == 0x6E && p1 == 0x02) return KeyAnswer{{keyState}, 0x9000};
  return Sw(0x6D00);
}

KeyAnswer FakeKey::Protected(const ByteBuffer& c) {
  const bool fresh = challengeLength_ >= 8;
  challengeLength_ = 0;
  const bool extended = c[1] == 0x56;
  const size_t header = extended ? 7 : 5;
  auto key = BuildPersonalisedKey(PersonalisedKey::kSecureMessaging);
  uint8_t mac[4];
  if (!fresh || !key || c.size() < header + 4 ||
      !ComputeMac(*key, c.data(), c.size() - 4, challenge_, mac, sizeof mac) ||
      std::memcmp(mac, c.data() + c.size() - 4, 4) != 0) {
    ++protocolViolations;
    return Sw(0x6988);
  }
  ByteBuffer plain(256, 0);
  size_t plainLength = 0;
  if (c.size() > header + 4 &&
      !DecryptData(*key, c.data() + header, c.size() - header - 4, plain.data(), plain.size(), &plainLength))
    return Sw(0x6988);
  plain.resize(plainLength);
  const uint8_t ins = c[1];
  const size_t off = c[2] << 8 | c[3];
  if (ins == 0xB0 || ins == 0xD6) {
    ByteBuffer* f = Selected();
    if (f == nullptr) return Sw(0x6986);
    if (ins == 0xD6) {
      if (f->size() < off + plain.size()) f->resize(off + plain.size());
      std::copy(plain.begin(), plain.end(), f->begin() + off);
      return Sw(0x9000);
    }
    if (off + plain.size() > f->size()) return Sw(0x6B00);
    ByteBuffer out(264, 0);
    size_t outLength = 0;
    if (!EncryptData(*key, f->data() + off, plain.size(), out.data(), out.size(), &outLength)) return Sw(0x6F00);
    out.resize(outLength);
    out.insert(out.end(), {0, 0, 0, 0});
    return KeyAnswer{out, 0x9000};
  }
  if (ins == 0xF4) {
    if (c[2] == 0x03) {
      if (keypadChangeSw == 0x9000) triesLeft = maxTries;
      return Sw(keypadChangeSw);
    }
    if (plain.empty() || plain[0] + 2u > plain.size()) return Sw(0x6A80);
    ByteBuffer oldPin(plain.begin() + 1, plain.begin() + 1 + plain[0]);
    size_t n = plain[1 + plain[0]];
    if (2u + plain[0] + n > plain.size()) return Sw(0x6A80);
    KeyAnswer a = VerifyPin(oldPin);
    if (a.sw == 0x9000) pin.assign(plain.begin() + 2 + plain[0], plain.begin() + 2 + plain[0] + n);
    return a;
  }
  if (ins == 0x56) return Sw(0x9000);
  return Sw(0x6D00);
}

}  // namespace qx::testing
