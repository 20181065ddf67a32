#include <gtest/gtest.h>

#include "platform/msgbus.h"
#include "support/trace.h"
#include "tests/unit/platform/scoped_runtime_dir.h"
#include "tests/unit/ukey/ukey_fixture.h"

using qx::ByteBuffer;
using qx::Status;
using qx::testing::Hex;
using qx::testing::Step;

namespace {

TEST(StatusWords, MapToTheirStatusCodes) {
  struct Case {
    uint16_t sw;
    Status status;
  } cases[] = {
      {0x9000, 0},          {0x63C0, 0x80340007}, {0x63C1, 0x80340004}, {0x63C2, 0x80340002},
      {0x6700, 0x80100011}, {0x6981, 0x8034000A}, {0x6982, 0x8010006A}, {0x6983, 0x80340006},
      {0x6984, 0x8010006E}, {0x6985, 0x80100027}, {0x6986, 0x80100010}, {0x6987, 0x8010001F},
      {0x6988, 0x8034000B}, {0x6A80, 0x80340008}, {0x6A81, 0x80100022}, {0x6A82, 0x80100024},
      {0x6A86, 0x80100004}, {0x9303, 0x80340009}, {0x9403, 0x80340005},
      // Everything else is unexpected.
      {0x6A84, 0x8010001F}, {0x0000, 0x8010001F}, {0x63C3, 0x8010001F}, {0x6300, 0x8010001F},
      {0x9001, 0x8010001F}, {0x6D00, 0x8010001F}, {0xFFFF, 0x8010001F},
  };
  for (const Case& c : cases) EXPECT_EQ(MapStatusWord(c.sw), c.status) << std::hex << c.sw;
}

class PinRules : public qx::testing::UKeyFixture {};

TEST_F(PinRules, VerifyReadsTriesLeftAndTellsBlockedFromWrong) {
  struct Case {
    uint16_t sw;
    Status status;
    uint8_t tries;  // 0xEE: left untouched
  } cases[] = {
      {0x9000, 0, 0xEE},
      {0x63C2, qx::kScardInvalidChv, 2},
      {0x63C1, qx::kScardInvalidChv, 1},
      {0x63CF, qx::kScardInvalidChv, 15},
      {0x63C0, qx::kScardChvBlocked, 0},
      {0x6300, qx::kScardChvBlocked, 0xEE},
      {0x6301, qx::kScardUnexpected, 0xEE},
      {0x63BF, qx::kScardUnexpected, 0xEE},
      {0x6983, qx::kScardChvBlocked, 0xEE},
      {0x6984, qx::kScardCancelledByUser, 0xEE},
      {0x6A82, qx::kScardFileNotFound, 0xEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw));
    Script({{Hex("0020010106 313233343536"), {}, c.sw}});
    uint8_t tries = 0xEE;
    EXPECT_EQ(ukey_.Verify(reinterpret_cast<const uint8_t*>("123456"), 6, &tries), c.status);
    EXPECT_EQ(tries, c.tries);
    ExpectScriptFollowed();
  }
}

TEST_F(PinRules, RawTransmitTreats63xxAsAPinAnswer) {
  struct Case {
    uint16_t sw;
    Status status;
  } cases[] = {
      {0x9000, 0},
      {0x6300, qx::kScardChvBlocked},
      {0x6301, qx::kScardInvalidChv},
      {0x63C0, qx::kScardInvalidChv},
      {0x63C2, qx::kScardInvalidChv},
      {0x6983, 0x80340006},
      {0x6A86, qx::kScardInvalidParameter},
  };
  ByteBuffer cmd = Hex("0020010104 31323334");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw));
    Script({{cmd, Hex("AABB"), c.sw}});
    EXPECT_EQ(ukey_.Transmit(cmd.data(), static_cast<uint32_t>(cmd.size())), c.status);
    ExpectScriptFollowed();
  }
}

class CommandTraces : public qx::testing::UKeyFixture {
 protected:
  void SetUp() override {
    UKeyFixture::SetUp();
    receiver_ = qx::msgbus::Window::Register("QXXLOG_RECV_WND", "");
    ASSERT_NE(receiver_, nullptr);
    qx::ResetTraceWriterForTesting();
  }
  void TearDown() override {
    receiver_.reset();
    qx::ResetTraceWriterForTesting();
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    qx::msgbus::Message m;
    // Lines are delivered before the traced command returns.
    while (receiver_->Receive(m, 0)) lines.emplace_back(m.data.begin(), m.data.end());
    return lines;
  }
  qx::testing::ScopedRuntimeDir runtime_;
  std::unique_ptr<qx::msgbus::Window> receiver_;
};

bool EndsWith(const std::string& line, const std::string& tail) {
  return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(CommandTraces, AFailedReadBinaryIsTracedOnce) {
  Script({{Hex("00B0000004"), {}, 0x6982}, {Hex("00B0000004"), Hex("01020304")}});
  uint8_t out[4];
  EXPECT_EQ(ukey_.ReadBinary(0, 4, out), qx::kScardSecurityViolation);
  EXPECT_EQ(ukey_.ReadBinary(0, 4, out), 0u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[-ERROR-]", 0), 0u);
  EXPECT_TRUE(EndsWith(lines[0], "]CUKey::ReadBinary dwRet != SCARD_S_SUCCESS\n" + std::string(1, '\0'))) << lines[0];
}

TEST_F(CommandTraces, AProtectedReadIsTracedOnlyWhenItsOwnExchangeFails) {
  uint8_t out[8];
  // A refused challenge is not traced.
  Script({{Hex("8084000008"), Hex("0102"), 0x9000}});
  EXPECT_EQ(ukey_.ReadBinaryInCipherMac(0, 4, out), qx::kScardUnexpected);
  EXPECT_TRUE(Lines().empty());
  // The protected command itself fails at the transport.
  key_->Respond([this](const ByteBuffer& cmd) {
    if (cmd[0] == 0x84) key_->FailReads(true);
    return qx::testing::KeyAnswer{Hex("0102030405060708"), 0x9000, 0};
  });
  EXPECT_EQ(ukey_.ReadBinaryInCipherMac(0, 4, out), qx::kScardUnexpected);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EndsWith(lines[0], "]CUKey::ReadBinaryInCipherMac dwRet != SCARD_S_SUCCESS\n" + std::string(1, '\0')))
      << lines[0];
}

}  // namespace
