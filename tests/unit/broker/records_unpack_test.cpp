#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "broker/records.h"
#include "client/pin_block.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qx::rec;

// The shipped key settings hold the PIN transport key that both sides use.
const bool kKeysSet = [] { return ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 0) == 0; }();

std::vector<uint8_t> RequestOf(size_t size, uint8_t code) {
  std::vector<uint8_t> r(size, 0);
  if (!r.empty()) r[0] = code;
  return r;
}

template <typename Body>
std::vector<uint8_t> RequestWith(const Body& body) {
  std::vector<uint8_t> r = RequestOf(kHeaderSize, 0x42);
  const auto* p = reinterpret_cast<const uint8_t*>(&body);
  r.insert(r.end(), p, p + sizeof body);
  return r;
}

std::array<uint8_t, 16> TransportKey() {
  const qx::KeySettings* keys = qx::ProcessKeySettings();
  EXPECT_NE(keys, nullptr);
  return keys ? keys->PinTransportKey() : std::array<uint8_t, 16>{};
}

// Encrypts a hand-made plain text (2-byte length, PIN, padding) the way a client does.
PinBlock EncryptedBlock(const std::vector<uint8_t>& plain) {
  PinBlock b{};
  std::array<uint8_t, 16> key = TransportKey();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, b.pin, &n, plain.data(), static_cast<int>(plain.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  b.length = static_cast<uint32_t>(plain.size());
  return b;
}

TEST(RecordUnpack, RefusesRequestsShorterThanHeaderAndBody) {
  struct Case {
    size_t size;
    bool asContainerKey;
    qx::Status expected;
  } cases[] = {
      {804, true, qx::kOk}, {803, true, qx::kRefused}, {540, true, qx::kRefused},
      {1320, false, qx::kOk}, {1319, false, qx::kRefused}, {0, false, qx::kRefused},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> req = RequestOf(c.size, 0x0C);
    RequestHeader header;
    std::memset(&header, 0xEE, sizeof header);
    qx::Status st;
    if (c.asContainerKey) {
      ContainerKey body;
      st = Unpack(req.data(), req.size(), &header, &body);
    } else {
      RsaData body;
      st = Unpack(req.data(), req.size(), &header, &body);
    }
    EXPECT_EQ(st, c.expected) << c.size;
    // Nothing is written on refusal; the header is copied on success.
    EXPECT_EQ(header.code, c.expected == qx::kOk ? 0x0C : 0xEE) << c.size;
  }
  ContainerKey body;
  std::vector<uint8_t> req = RequestOf(804, 0x0C);
  EXPECT_EQ(Unpack<ContainerKey>(req.data(), req.size(), nullptr, &body), qx::kRefused);
  EXPECT_EQ(Unpack<ContainerKey>(nullptr, 804, reinterpret_cast<RequestHeader*>(req.data()), &body), qx::kRefused);
}

TEST(RecordUnpack, CopiesHeaderAndBodyUnchangedIncludingUnusedBytes) {
  RsaData in{};
  std::memset(in.name, 'N', sizeof in.name);  // a name that fills its field stays unterminated
  in.keySpec = 2;
  in.length = 512;
  for (size_t i = 0; i < sizeof in.data; ++i) in.data[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> req = RequestWith(in);
  for (size_t i = 1; i < kHeaderSize; ++i) req[i] = static_cast<uint8_t>(i * 7);
  req.push_back(0x99);  // bytes after the body are ignored
  RequestHeader header;
  RsaData out;
  ASSERT_EQ(Unpack(req.data(), req.size(), &header, &out), qx::kOk);
  EXPECT_EQ(std::memcmp(&header, req.data(), kHeaderSize), 0);
  EXPECT_EQ(std::memcmp(&out, &in, sizeof in), 0);
}

TEST(RecordUnpack, RefusesLengthsAndSizesBeyondTheirFieldsWithInvalidValue) {
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    qx::Status expected;
  };
  auto rsa = [](uint32_t len) { RsaData b{}; b.length = len; return RequestWith(b); };
  auto cert = [](uint32_t len) { CertificateData b{}; b.certLength = len; return RequestWith(b); };
  auto ecc = [](uint32_t len) { EccData b{}; b.length = len; return RequestWith(b); };
  auto cipher = [](uint32_t len) { EccCipherIn b{}; b.cipherLength = len; return RequestWith(b); };
  auto pair = [](uint32_t bits) { EccKeyPair b{}; b.bits = bits; return RequestWith(b); };
  auto check = [](uint32_t bits) { EccSignatureCheck b{}; b.bits = bits; return RequestWith(b); };
  auto sym = [](uint32_t key, uint32_t in) { SymmetricJob b{}; b.keyLength = key; b.inputLength = in; return RequestWith(b); };
  auto trs = [](uint32_t len) { TransactionText b{}; b.length = len; return RequestWith(b); };
  auto rnd = [](uint32_t len) { RandomLength b{len}; return RequestWith(b); };
  auto mod = [](uint32_t bits) { PinCipherKey b{}; b.bits = bits; return RequestWith(b); };
  std::vector<std::pair<Case, int>> cases = {
      {{"rsa 512", rsa(512), qx::kOk}, 0}, {{"rsa 513", rsa(513), qx::kScardInvalidValue}, 0},
      {{"rsa huge", rsa(0xFFFFFFFF), qx::kScardInvalidValue}, 0},
      {{"cert 2000", cert(2000), qx::kOk}, 1}, {{"cert 2001", cert(2001), qx::kScardInvalidValue}, 1},
      {{"ecc 256", ecc(256), qx::kOk}, 2}, {{"ecc 257", ecc(257), qx::kScardInvalidValue}, 2},
      {{"cipher 512", cipher(512), qx::kOk}, 3}, {{"cipher 513", cipher(513), qx::kScardInvalidValue}, 3},
      {{"pair 256 bits", pair(256), qx::kOk}, 4}, {{"pair 257 bits", pair(257), qx::kScardInvalidValue}, 4},
      {{"check 264 bits", check(264), qx::kScardInvalidValue}, 5},
      {{"sym 16/16", sym(16, 16), qx::kOk}, 6}, {{"sym key 17", sym(17, 8), qx::kScardInvalidValue}, 6},
      {{"sym input 17", sym(8, 17), qx::kScardInvalidValue}, 6},
      {{"trs 2001", trs(2001), qx::kScardInvalidValue}, 7},
      {{"random 32", rnd(32), qx::kOk}, 8}, {{"random 33", rnd(33), qx::kScardInvalidValue}, 8},
      {{"modulus 4000 bits", mod(4000), qx::kOk}, 9}, {{"modulus 4001 bits", mod(4001), qx::kScardInvalidValue}, 9},
  };
  for (auto& [c, kind] : cases) {
    RequestHeader h;
    qx::Status st = qx::kOk;
    const uint8_t* p = c.request.data();
    size_t n = c.request.size();
    switch (kind) {
      case 0: { RsaData b; st = Unpack(p, n, &h, &b); break; }
      case 1: { CertificateData b; st = Unpack(p, n, &h, &b); break; }
      case 2: { EccData b; st = Unpack(p, n, &h, &b); break; }
      case 3: { EccCipherIn b; st = Unpack(p, n, &h, &b); break; }
      case 4: { EccKeyPair b; st = Unpack(p, n, &h, &b); break; }
      case 5: { EccSignatureCheck b; st = Unpack(p, n, &h, &b); break; }
      case 6: { SymmetricJob b; st = Unpack(p, n, &h, &b); break; }
      case 7: { TransactionText b; st = Unpack(p, n, &h, &b); break; }
      case 8: { RandomLength b; st = Unpack(p, n, &h, &b); break; }
      case 9: { PinCipherKey b; st = Unpack(p, n, &h, &b); break; }
    }
    EXPECT_EQ(st, c.expected) << c.what;
  }
}

std::vector<uint8_t> Plain(uint16_t declared, const std::string& pin, size_t total) {
  std::vector<uint8_t> p(total, 0x5A);
  p[0] = static_cast<uint8_t>(declared >> 8);
  p[1] = static_cast<uint8_t>(declared);
  std::memcpy(p.data() + 2, pin.data(), std::min(pin.size(), total - 2));
  return p;
}

TEST(PinBlockDecryption, AcceptsOnlyWellFormedBlocks) {
  struct Case {
    const char* what;
    PinBlock block;
    qx::Status expected;
    std::string pin;  // expected PIN bytes on success
  };
  PinBlock empty{};
  std::memset(empty.pin, 0x33, sizeof empty.pin);
  PinBlock twelve = EncryptedBlock(Plain(6, "123456", 16));
  twelve.length = 12;
  PinBlock tooLong = EncryptedBlock(Plain(6, "123456", 48));
  tooLong.length = 56;
  std::vector<Case> cases = {
      {"length 0 carries no PIN", empty, qx::kOk, ""},
      {"length 12 is not whole blocks", twelve, qx::kRefused, ""},
      {"declares 51 bytes", EncryptedBlock(Plain(51, "12345678901234", 16)), qx::kRefused, ""},
      {"declares 6 bytes", EncryptedBlock(Plain(6, "654321", 16)), qx::kOk, "654321"},
      {"declares more than the plain text", EncryptedBlock(Plain(7, "1234567", 8)), qx::kRefused, ""},
      {"declares exactly the plain text", EncryptedBlock(Plain(6, "123456", 8)), qx::kOk, "123456"},
      {"cipher above 48 bytes", tooLong, qx::kRefused, ""},
      {"48 bytes with 46-byte PIN", EncryptedBlock(Plain(46, std::string(46, '7'), 48)), qx::kOk, std::string(46, '7')},
  };
  for (Case& c : cases) {
    PinBlock b = c.block;
    EXPECT_EQ(DecryptPinBlock(b), c.expected) << c.what;
    if (c.expected != qx::kOk) {
      EXPECT_EQ(std::memcmp(&b, &c.block, sizeof b), 0) << c.what << ": a refused block is left as it was";
    } else if (c.pin.empty()) {
      EXPECT_EQ(std::memcmp(&b, &c.block, sizeof b), 0) << c.what;
    } else {
      EXPECT_EQ(b.length, c.pin.size()) << c.what;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b.pin), b.length), c.pin) << c.what;
      // The bytes after the PIN are left as they were.
      size_t cipher = c.block.length;
      EXPECT_EQ(std::memcmp(b.pin + c.pin.size(), c.block.pin + c.pin.size(), cipher - c.pin.size()), 0) << c.what;
    }
  }
}

TEST(PinBlockDecryption, UnpackDecryptsWhatTheClientLibraryEncrypts) {
  PinBlock sent;
  ASSERT_TRUE(qx::client::EncryptPinBlock("20250101", sent));
  EXPECT_EQ(sent.length % 8, 0u);
  std::vector<uint8_t> req = RequestWith(sent);
  RequestHeader h;
  PinBlock got;
  ASSERT_EQ(Unpack(req.data(), req.size(), &h, &got), qx::kOk);
  EXPECT_EQ(got.length, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.pin), got.length), "20250101");

  PinBlock longest;
  EXPECT_TRUE(qx::client::EncryptPinBlock(std::string(qx::client::kMaxPinLength, 'x'), longest));
  EXPECT_FALSE(qx::client::EncryptPinBlock(std::string(qx::client::kMaxPinLength + 1, 'x'), longest));
}

TEST(PinBlockDecryption, PinChangeIsRefusedWholeWhenEitherBlockIsBad) {
  PinChange change{};
  ASSERT_TRUE(qx::client::EncryptPinBlock("11111111", change.oldPin));
  change.newPin = EncryptedBlock(Plain(51, "x", 16));
  std::vector<uint8_t> req = RequestWith(change);
  RequestHeader h{};
  PinChange out{};
  EXPECT_EQ(Unpack(req.data(), req.size(), &h, &out), qx::kRefused);
  EXPECT_EQ(out.oldPin.length, 0u);

  ASSERT_TRUE(qx::client::EncryptPinBlock("22222222", change.newPin));
  req = RequestWith(change);
  ASSERT_EQ(Unpack(req.data(), req.size(), &h, &out), qx::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.oldPin.pin), out.oldPin.length), "11111111");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.newPin.pin), out.newPin.length), "22222222");
}

}  // namespace
