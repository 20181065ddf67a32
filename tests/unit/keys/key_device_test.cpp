#include <cstring>

#include "keys/key_operations.h"
#include "key_test_support.h"
#include "ukey/secure_messaging.h"

namespace qx::test {
namespace {

class KeyDeviceTest : public FakeKeyFixture {
 protected:
  void SetUp() override {
    ctx_ = Build();
    key_->ClearLog();
  }
  ByteBuffer Last() { return key_->log.empty() ? ByteBuffer{} : key_->log.back(); }
  std::shared_ptr<CKeyContext> ctx_;
};

TEST_F(KeyDeviceTest, RandomBytesUpToThirtyTwo) {
  uint8_t out[64] = {};
  uint32_t n = 0;
  EXPECT_EQ(keyops::GetRandom(*ctx_, 33, out, sizeof out, &n), kScardInvalidValue);
  EXPECT_EQ(key_->CountCommands(), 0u);
  ASSERT_EQ(keyops::GetRandom(*ctx_, 32, out, sizeof out, &n), kOk);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(Last(), (ByteBuffer{0x80, 0x84, 0x00, 0x00, 0x20}));
  EXPECT_EQ(keyops::GetRandom(*ctx_, 16, out, 8, &n), kScardInvalidValue);
}

TEST_F(KeyDeviceTest, LoadBlocksTakesOneToFourBlocksOfSixteen) {
  struct Case {
    std::string text;
    Status status;
  } cases[] = {
      {std::string(20, 'a'), kScardInvalidValue},
      {"", kScardUnexpected},
      {std::string(16, 'b'), kOk},
      {std::string(64, 'c'), kOk},
      {std::string(69, 'd'), kScardInvalidValue},
  };
  for (const Case& c : cases) {
    char field[70] = {};
    std::memcpy(field, c.text.data(), c.text.size());
    key_->ClearLog();
    EXPECT_EQ(keyops::LoadBlocks(*ctx_, field), c.status) << c.text.size();
    EXPECT_EQ(key_->CountCommands(), c.status == kOk ? 2u : 0u) << c.text.size();
  }
  EXPECT_EQ(key_->protocolViolations, 0);
}

TEST_F(KeyDeviceTest, PlainInstructionsSendTheirBytes) {
  struct Case {
    Status (*op)(CKeyContext&);
    ByteBuffer bytes;
  } cases[] = {
      {keyops::SendInstruction52, {0x80, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {keyops::SendInstruction52Mode4, {0x80, 0x52, 0x00, 0x00, 0x01, 0x04, 0x00}},
      {keyops::SendInstruction0A, {0x80, 0x0A, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(*ctx_), kOk);
    EXPECT_EQ(Last(), c.bytes);
  }
}

TEST_F(KeyDeviceTest, KeyStateIsTheFirstAnswerByte) {
  key_->keyState = 0x1B;
  uint8_t state = 0;
  EXPECT_EQ(keyops::ReadKeyState(*ctx_, &state), kOk);
  EXPECT_EQ(state, 0x1B);
  EXPECT_EQ(keyops::ReadKeyState(*ctx_, nullptr), kScardInvalidValue);
}

TEST_F(KeyDeviceTest, KeyRecordOfSize256IsRefusedUnsent) {
  rec::KeyRecord record{};
  record.mode = 4;
  record.size = 256;
  EXPECT_EQ(keyops::WriteKeyRecord(*ctx_, record), kScardUnexpected);
  EXPECT_EQ(key_->CountCommands(), 0u);
  record.size = 1;
  record.f0 = 0x03;
  ASSERT_EQ(keyops::WriteKeyRecord(*ctx_, record), kOk);
  ByteBuffer sent = Last();
  ASSERT_GE(sent.size(), 5u + 14u);
  EXPECT_EQ(ByteBuffer(sent.begin(), sent.begin() + 7), (ByteBuffer{0x80, 0x6E, 0x01, 0x00, 14, 4, 1}));
}

TEST_F(KeyDeviceTest, KeyDataSelectorChoosesTheKind) {
  const ByteBuffer secret = {9, 8, 7, 6, 5};
  key_->hook = [&](const ByteBuffer& c) -> std::optional<KeyAnswer> {
    if (c[0] != 0x84 || c[1] != 0x6E) return std::nullopt;
    auto k = BuildPersonalisedKey(PersonalisedKey::kSecureMessaging);
    ByteBuffer out(16);
    size_t n = 0;
    EncryptData(*k, secret.data(), secret.size(), out.data(), out.size(), &n);
    out.resize(n);
    out.insert(out.end(), {0, 0, 0, 0});
    return KeyAnswer{out, 0x9000};
  };
  struct Case {
    uint32_t selector;
    uint8_t kind;
  } cases[] = {{2, 1}, {3, 2}, {0, 0}, {7, 0}};
  for (const Case& c : cases) {
    uint8_t out[256] = {};
    uint32_t n = 0;
    ASSERT_EQ(keyops::ReadKeyData(*ctx_, c.selector, out, sizeof out, &n), kOk);
    EXPECT_EQ(ByteBuffer(out, out + n), secret);
    EXPECT_EQ(Last(), (ByteBuffer{0x84, 0x6E, 0x03, c.kind, 0x00}));
  }
}

TEST_F(KeyDeviceTest, SymmetricCryptChecksItsInputsAndOrdersTheSelectors) {
  key_->hook = [](const ByteBuffer& c) -> std::optional<KeyAnswer> {
    if (c[1] == 0x02) return KeyAnswer{ByteBuffer(16, 0xAB), 0x9000};
    return std::nullopt;
  };
  const uint8_t key8[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t in[16] = {0xEE};
  uint8_t out[100];
  uint32_t n = 0;
  struct Case {
    uint32_t keyLength;
    uint32_t inLength;
    uint32_t capacity;
  } refused[] = {{7, 16, 100}, {0, 16, 100}, {16, 0, 100}, {16, 16, 0}};
  for (const Case& c : refused)
    EXPECT_EQ(keyops::SymmetricCrypt(*ctx_, 1, 2, key8, c.keyLength, in, c.inLength, out, c.capacity, &n),
              kScardInvalidValue);
  EXPECT_EQ(key_->CountCommands(), 0u);
  ASSERT_EQ(keyops::SymmetricCrypt(*ctx_, 0x101, 0x202, key8, 8, in, 16, out, sizeof out, &n), kOk);
  EXPECT_EQ(n, 16u);
  ByteBuffer expected = {0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 29, 0x02, 0x01, 8};
  expected.insert(expected.end(), key8, key8 + 8);
  expected.insert(expected.end(), {0x00, 16});
  expected.insert(expected.end(), in, in + 16);
  EXPECT_EQ(Last(), expected);
  EXPECT_EQ(keyops::SymmetricCrypt(*ctx_, 1, 2, key8, 16, in, 16, out, 8, &n), kScardInsufficientBuffer);
}

}  // namespace
}  // namespace qx::test
