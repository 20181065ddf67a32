#include "key_fake_key.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "ukey/secure_messaging.h"

namespace qx::test {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

FakeAnswer Sw(uint16_t sw) { return FakeAnswer{{}, sw}; }

constexpr uint16_t kNameFileBase = 0x6001;
uint16_t PublicFile(uint32_t spec, uint8_t i) { return static_cast<uint16_t>((spec == 2 ? 0x6101 : 0x6111) + i); }
uint16_t PrivateFile(uint32_t spec, uint8_t i) { return static_cast<uint16_t>((spec == 2 ? 0x6201 : 0x6211) + i); }
uint16_t CertFile(uint32_t spec, uint8_t i) { return static_cast<uint16_t>((spec == 2 ? 0x6301 : 0x6311) + i); }

class FakeDevice : public hid::IDevice {
 public:
  FakeDevice(std::shared_ptr<FakeKey> key, size_t r) : key_(std::move(key)), r_(r) {}
  size_t FeatureReportLength() const override { return r_; }

  bool SetFeature(const uint8_t* report, size_t len) override {
    if (!key_->present || len != r_) return false;
    size_t payload = Be16(report + 5);
    frame_.insert(frame_.end(), report + 8, report + 8 + std::min(payload, r_ - 9));
    if (report[1] != 0) return true;
    ByteBuffer command;
    if (frame_.size() >= 3 && frame_[0] == 0xA1) command.assign(frame_.begin() + 3, frame_.end());
    frame_.clear();
    FakeAnswer a = key_->Process(command);
    ByteBuffer answer = {0x00, static_cast<uint8_t>((a.data.size() + 3) >> 8),
                         static_cast<uint8_t>(a.data.size() + 3)};
    answer.insert(answer.end(), a.data.begin(), a.data.end());
    answer.push_back(static_cast<uint8_t>(a.sw >> 8));
    answer.push_back(static_cast<uint8_t>(a.sw));
    answer.push_back(0);
    const size_t c = r_ - 9;
    reports_.clear();
    for (size_t off = 0; off < answer.size(); off += c) {
      ByteBuffer rep(r_, 0);
      size_t k = std::min(c, answer.size() - off);
      rep[0] = off + k < answer.size() ? 1 : 0;
      rep[1] = static_cast<uint8_t>(k);
      std::memcpy(rep.data() + 8, answer.data() + off, k);
      reports_.push_back(rep);
    }
    return true;
  }

  bool GetFeature(uint8_t* report, size_t len) override {
    if (!key_->present || len != r_ || reports_.empty()) return false;
    std::memcpy(report, reports_.front().data(), r_);
    reports_.pop_front();
    return true;
  }

 private:
  std::shared_ptr<FakeKey> key_;
  size_t r_;
  ByteBuffer frame_;
  std::deque<ByteBuffer> reports_;
};

}  // namespace

std::string FakePath(const std::string& name) {
  return std::string("\\\\?\\hid#vid_0925&pid_1234#emu&") + name + "#" + hid::kHidInterfaceClass;
}

FakeKey::FakeKey() = default;

void FakeKey::Personalise(const std::string& label, const std::string& newPin) {
  std::lock_guard g(lock);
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

size_t FakeKey::CountIns(uint8_t ins) {
  std::lock_guard g(lock);
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const ByteBuffer& c) {
    return c.size() > 1 && c[1] == ins;
  }));
}

size_t FakeKey::CountCommands() {
  std::lock_guard g(lock);
  return log.size();
}

void FakeKey::ClearLog() {
  std::lock_guard g(lock);
  log.clear();
  verifyCount = 0;
}

ByteBuffer* FakeKey::Selected() {
  auto it = binaries.find(selected_);
  return it == binaries.end() ? nullptr : &it->second;
}

FakeAnswer FakeKey::Process(const ByteBuffer& c) {
  std::lock_guard g(lock);
  log.push_back(c);
  if (c.size() < 4) return Sw(0x6700);
  if (hook) {
    if (std::optional<FakeAnswer> a = hook(c)) {
      challengeLength_ = 0;
      return *a;
    }
  }
  if (c[0] == 0x84 && c[1] != 0x6E) return Protected(c);
  if (c[0] == 0x80 && c[1] == 0x84) {
    challengeLength_ = std::min<size_t>(c.size() > 4 ? c[4] : 0, sizeof challenge_);
    ByteBuffer data(c[4]);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x5A ^ (i * 37 + log.size()));
    std::memcpy(challenge_, data.data(), challengeLength_);
    return FakeAnswer{data, 0x9000};
  }
  FakeAnswer a = Plain(c);
  challengeLength_ = 0;
  return a;
}

FakeAnswer FakeKey::VerifyPin(const ByteBuffer& entered) {
  if (triesLeft == 0) return Sw(0x6983);
  if (entered == pin) {
    triesLeft = maxTries;
    return Sw(0x9000);
  }
  --triesLeft;
  return Sw(static_cast<uint16_t>(0x63C0 | triesLeft));
}

FakeAnswer FakeKey::Plain(const ByteBuffer& c) {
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
    return FakeAnswer{ByteBuffer(f->begin() + off, f->begin() + off + n), 0x9000};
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
    if (ins == 0xB2) return FakeAnswer{ByteBuffer(rec.begin(), rec.end()), 0x9000};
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
  if (cla == 0x80 && ins == 0x21) return FakeAnswer{{0x01, triesLeft}, 0x9000};
  if (cla == 0x00 && ins == 0x82) {
    // The host proves the authentication key on the challenge just issued.
    if (challengeLength_ != 16 || lc != 16) return Sw(0x6982);
    auto key = BuildPersonalisedKey(PersonalisedKey::kAuthentication);
    uint8_t expected[16];
    if (!key || !EncryptBlock16(*key, challenge_, expected, 16) || std::memcmp(expected, c.data() + 5, 16) != 0)
      return Sw(0x6982);
    return Sw(0x9000);
  }
  if (cla == 0x80 && ins == 0xF6) return FakeAnswer{keyInformation, 0x9000};
  if (cla == 0x80 && (ins == 0x52 || ins == 0x0A)) return Sw(0x9000);
  if (cla == 0x80 && ins == 0x6E && p1 == 0x01) return Sw(0x9000);
  if (cla == 0x80 && ins == 0x6E && p1 == 0x02) return FakeAnswer{{keyState}, 0x9000};
  return Sw(0x6D00);
}

FakeAnswer FakeKey::Protected(const ByteBuffer& c) {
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
    return FakeAnswer{out, 0x9000};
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
    FakeAnswer a = VerifyPin(oldPin);
    if (a.sw == 0x9000) pin.assign(plain.begin() + 2 + plain[0], plain.begin() + 2 + plain[0] + n);
    return a;
  }
  if (ins == 0x56) return Sw(0x9000);
  return Sw(0x6D00);
}

bool FakeBackend::Enumerate(std::vector<hid::DeviceInfo>& out) {
  for (auto& [path, key] : keys)
    if (key->present) out.push_back({path, hid::kKeyVendor, hid::kKeyProduct});
  return true;
}

std::unique_ptr<hid::IDevice> FakeBackend::Open(const std::string& path) {
  for (auto& [p, key] : keys)
    if (strcasecmp(p.c_str(), path.c_str()) == 0 && key->present) return std::make_unique<FakeDevice>(key, reportLength);
  return nullptr;
}

}  // namespace qx::test
