#pragma once
// The host's side of the key protocol, written for the tests on their own (OpenSSL only): frames
// cut into reports, answers collected, secure messaging and external authentication.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include "emulator/virtual_key.h"
#include "base/bytes.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace qxtest {

using qx::ByteBuffer;

struct Answer {
  ByteBuffer data;
  uint16_t sw = 0;
  bool busy = false;  // the key was still busy when the test stopped polling
};

inline std::unique_ptr<qx::emu::VirtualKey> Fresh(const std::string& name = "unit");

inline const qx::KeySettings& Settings() {
  static qx::KeySettings s = [] {
    qx::KeySettings k;
    std::string error;
    if (!qx::LoadKeySettings(qxtest::SourcePath() + "/config/qxukey-keys.ini", k, error)) std::abort();
    return k;
  }();
  return s;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qxemu-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void SendFrame(qx::emu::VirtualKey& key, const ByteBuffer& command) {
  const size_t r = key.ReportLength();
  const size_t c = r - 9;
  ByteBuffer frame{0xA1, uint8_t(command.size() >> 8), uint8_t(command.size())};
  frame.insert(frame.end(), command.begin(), command.end());
  size_t pos = 0;
  while (true) {
    size_t remaining = frame.size() - pos;
    size_t k = remaining > c ? c : remaining;
    ByteBuffer rep(r, 0);
    rep[0] = 3;
    rep[1] = remaining > c ? 1 : 0;
    rep[2] = 0x0C;
    rep[3] = uint8_t(remaining >> 8);
    rep[4] = uint8_t(remaining);
    rep[5] = uint8_t(k >> 8);
    rep[6] = uint8_t(k);
    std::memcpy(rep.data() + 8, frame.data() + pos, k);
    if (!key.SetFeature(rep.data(), rep.size())) std::abort();
    pos += k;
    if (pos == frame.size()) break;
  }
}

// Polls for the answer; gives up (busy set) after maxBusy busy reports. Key generation is waited
// for through the key itself, never by sleeping.
inline Answer Collect(qx::emu::VirtualKey& key, int maxBusy = 3) {
  Answer a;
  ByteBuffer frame;
  int busy = 0;
  while (true) {
    ByteBuffer rep(key.ReportLength(), 0);
    rep[0] = 3;
    if (!key.GetFeature(rep.data(), rep.size())) std::abort();
    if (rep[2] == 0xFF) {
      if (++busy > maxBusy) {
        a.busy = true;
        return a;
      }
      key.WaitUntilIdle();
      continue;
    }
    size_t k = rep[1] > key.ReportLength() - 9 ? key.ReportLength() - 9 : rep[1];
    frame.insert(frame.end(), rep.begin() + 8, rep.begin() + 8 + k);
    if (rep[0] == 0) break;
  }
  if (frame.size() < 6) return a;
  size_t l = (size_t(frame[1]) << 8) | frame[2];
  if (l < 3 || l + 3 != frame.size()) return a;
  a.data.assign(frame.begin() + 3, frame.begin() + l);
  a.sw = uint16_t((frame[frame.size() - 3] << 8) | frame[frame.size() - 2]);
  return a;
}

inline Answer Transmit(qx::emu::VirtualKey& key, const ByteBuffer& command) {
  SendFrame(key, command);
  return Collect(key);
}

inline ByteBuffer Hex(const std::string& s) {
  ByteBuffer b;
  if (!qx::FromHex(s, b)) std::abort();
  return b;
}

inline ByteBuffer Cat(ByteBuffer a, const ByteBuffer& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two-key triple DES with OpenSSL directly.
inline ByteBuffer Tdes(const std::array<uint8_t, 16>& key, const ByteBuffer& in, bool encrypt, bool cbc = false,
                       const uint8_t* iv = nullptr) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key.data(), iv, encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // Whole blocks without padding: the output is exactly as long as the input.
  ByteBuffer out(in.size());
  int n = 0, f = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &f);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

struct HostKeys {
  std::array<uint8_t, 16> sm{};
  std::array<uint8_t, 16> auth{};
};

inline HostKeys Keys() {
  const auto& s = Settings();
  uint8_t d[16];
  unsigned int n = 0;
  EVP_Digest(s.digestSeed.data(), s.digestSeed.size(), d, &n, EVP_md5(), nullptr);
  HostKeys k;
  for (int i = 0; i < 16; ++i) {
    k.sm[i] = d[i] ^ s.smKeyInput[i];
    k.auth[i] = d[i] ^ s.authKeyInput[i];
  }
  return k;
}

inline ByteBuffer Pad(const ByteBuffer& in, bool lengthPrefix) {
  ByteBuffer b;
  if (lengthPrefix) b.push_back(uint8_t(in.size()));
  b.insert(b.end(), in.begin(), in.end());
  if (b.size() % 8 != 0 || !lengthPrefix) {
    b.push_back(0x80);
    while (b.size() % 8) b.push_back(0);
  }
  return b;
}

inline ByteBuffer Mac(const ByteBuffer& data, const ByteBuffer& challenge) {
  ByteBuffer c = Tdes(Keys().sm, Pad(data, false), true, true, challenge.data());
  return ByteBuffer(c.end() - 8, c.end() - 4);
}

inline std::unique_ptr<qx::emu::VirtualKey> Fresh(const std::string& name) {
  std::string error;
  auto key = qx::emu::VirtualKey::CreateTransient(name, Settings(), error);
  EXPECT_TRUE(key) << error;
  return key;
}

// GET CHALLENGE and the protected command of header (CLA 84, INS, P1, P2) with plain data.
inline Answer Protected(qx::emu::VirtualKey& key, uint8_t ins, uint8_t p1, uint8_t p2, const ByteBuffer& plain,
                        bool spoilMac = false) {
  Answer ch = Transmit(key, Hex("8084000008"));
  ByteBuffer cipher = plain.empty() && ins == 0xF4 ? ByteBuffer() : Tdes(Keys().sm, Pad(plain, true), true);
  ByteBuffer cmd{0x84, ins, p1, p2, uint8_t(cipher.size() + 4)};
  cmd.insert(cmd.end(), cipher.begin(), cipher.end());
  ByteBuffer mac = Mac(cmd, ch.data);
  if (spoilMac) mac[0] ^= 1;
  return Transmit(key, Cat(cmd, mac));
}

// The data of a protected answer (length-prefixed, followed by a MAC); empty on a bad layout.
inline ByteBuffer Unwrap(const Answer& a) {
  if (a.data.size() < 12 || (a.data.size() - 4) % 8) return {};
  ByteBuffer plain = Tdes(Keys().sm, ByteBuffer(a.data.begin(), a.data.end() - 4), false);
  if (plain[0] + 1u > plain.size()) return {};
  return ByteBuffer(plain.begin() + 1, plain.begin() + 1 + plain[0]);
}

inline uint16_t Authenticate(qx::emu::VirtualKey& key) {
  Answer ch = Transmit(key, Hex("8084000010"));
  if (ch.data.size() != 16) return 0;
  return Transmit(key, Cat(Hex("0082000110"), Tdes(Keys().auth, ch.data, true))).sw;
}

inline ByteBuffer Select(uint16_t id) {
  uint8_t p1 = (id == 0x3F00 || id == 0x5000) ? 0 : 2;
  return ByteBuffer{0x00, 0xA4, p1, 0x00, 0x02, uint8_t(id >> 8), uint8_t(id)};
}
inline ByteBuffer ReadBinary(uint16_t offset, uint8_t n) {
  return ByteBuffer{0x00, 0xB0, uint8_t(offset >> 8), uint8_t(offset), n};
}
inline ByteBuffer Verify(const std::string& pin) {
  ByteBuffer c(5 + pin.size(), 0);
  c[1] = 0x20;
  c[2] = c[3] = 0x01;
  c[4] = uint8_t(pin.size());
  for (size_t i = 0; i < pin.size(); ++i) c[5 + i] = uint8_t(pin[i]);
  return c;
}

// A key with the ready-made containers, made once for the suite (RSA generation is slow).
class WithCerts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    qx::emu::CreateOptions o;
    o.label = "Alice";
    o.withCerts = true;
    std::string error;
    ASSERT_TRUE(qx::emu::VirtualKey::Create(dir_->File("alice.key"), o, Settings(), error)) << error;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  std::unique_ptr<qx::emu::VirtualKey> Load() {
    std::string error;
    auto key = qx::emu::VirtualKey::Load(dir_->File("alice.key"), Settings(), error);
    EXPECT_TRUE(key) << error;
    return key;
  }
  static inline TempDir* dir_ = nullptr;
};

}  // namespace qxtest
