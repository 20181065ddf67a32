// Every command whose argument sets its length, at its largest argument and one byte past it. The
// transport closes the key on a command longer than one frame, so a command that would not fit
// must be refused by the command itself, before anything is sent, leaving the key usable.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/ukey/key_steps.h"
#include "tests/unit/ukey/ukey_fixture.h"

using qx::ByteBuffer;
using qx::Status;
using qx::testing::Challenge;
using qx::testing::ContainerLookup;
using qx::testing::Hex;
using qx::testing::Pattern;
using qx::testing::Protected;
using qx::testing::ProtectedAnswer;
using qx::testing::Step;

namespace {

const uint8_t kKeyId[2] = {0x3F, 0x11};
const ByteBuffer kInput = Pattern(600, 0x21);
const ByteBuffer kOldPin = Hex("31323334");

struct SizeCase {
  std::string name;
  size_t largest;        // the largest argument that is accepted
  size_t commandLength;  // the length of its command
  // The key's side of the accepted call; a plain command is answered 9000 without data.
  std::function<std::vector<Step>(size_t)> steps;
  std::function<Status(CUKey&, size_t)> call;
};

std::vector<Step> PlainAnswer(size_t) { return {Step{}}; }

ByteBuffer PinPlain(size_t newLength) {
  ByteBuffer p = {static_cast<uint8_t>(kOldPin.size())};
  p.insert(p.end(), kOldPin.begin(), kOldPin.end());
  p.push_back(static_cast<uint8_t>(newLength));
  p.insert(p.end(), kInput.begin(), kInput.begin() + newLength);
  return p;
}

std::vector<Step> ProtectedCommand(const std::string& header, ByteBuffer plain, ByteBuffer answer = {}) {
  Step command;
  command.verify = Protected(header, plain);
  command.answer = std::move(answer);
  return {Challenge(), command};
}

class UKeyCommandSize : public qx::testing::UKeyFixture {};

TEST_F(UKeyCommandSize, LargestArgumentFillsOneFrameAndOneByteMoreIsRefusedUnsentWithTheKeyStillOpen) {
  uint8_t out[1024];
  uint32_t outLen = 0;
  uint8_t tries = 0, verdict = 0;
  const uint8_t* in = kInput.data();
  const std::vector<SizeCase> cases = {
      {"raw transmit", 253, 253, PlainAnswer,
       [&](CUKey& k, size_t n) { return k.Transmit(in, static_cast<uint32_t>(n)); }},
      {"plain file write", 248, 253, PlainAnswer,
       [&](CUKey& k, size_t n) { return k.UpdateBinary(0, in, static_cast<uint8_t>(n)); }},
      {"record write", 248, 253, PlainAnswer,
       [&](CUKey& k, size_t n) { return k.UpdateRecord(1, in, static_cast<uint8_t>(n)); }},
      {"PIN verification", 248, 253, PlainAnswer,
       [&](CUKey& k, size_t n) { return k.Verify(in, static_cast<uint8_t>(n), &tries); }},
      {"elliptic-curve key write", 248, 253, PlainAnswer,
       [&](CUKey& k, size_t n) { return k.WriteEccKey(0x3F, 0x11, in, static_cast<uint16_t>(n)); }},
      {"elliptic-curve signature", 245, 253, PlainAnswer,
       [&](CUKey& k, size_t n) {
         return k.EccComputeSignature(kKeyId, in, static_cast<uint32_t>(n), out, &outLen, sizeof out);
       }},
      {"elliptic-curve verification", 246, 253, PlainAnswer,
       [&](CUKey& k, size_t n) { return k.EccVerifySignature(kKeyId, in, static_cast<uint32_t>(n), &verdict); }},
      {"elliptic-curve encryption", 242, 253, PlainAnswer,
       [&](CUKey& k, size_t n) {
         return k.EccEncipher(kKeyId, in, static_cast<uint32_t>(n), out, sizeof out, &outLen);
       }},
      // 96 bytes of C1 and C3, and 142 of C2.
      {"elliptic-curve decryption", 238, 253, PlainAnswer,
       [&](CUKey& k, size_t n) {
         return k.EccDecipher(kKeyId, in, static_cast<uint32_t>(n), out, &outLen, sizeof out);
       }},
      {"symmetric cipher input after a 16-byte key", 225, 253, PlainAnswer,
       [&](CUKey& k, size_t n) {
         return k.SymmetricCipher(0x02, 0x01, in, 16, in, static_cast<uint16_t>(n), out, &outLen, sizeof out);
       }},
      {"key record naming its container", 228, 253,
       [](size_t n) {
         std::vector<Step> steps = ContainerLookup(std::string(n, 'c'));
         steps.push_back(Step{});
         return steps;
       },
       [](CUKey& k, size_t n) { return k.PutKeyRecord(0, 0, 0, 0, 3, std::string(n, 'c').c_str(), 3, 64); }},
      // Under secure messaging the data grows by a length byte, padding to whole blocks and a MAC.
      {"protected read", 239, 249,
       [](size_t n) { return ProtectedCommand("84B00000", ByteBuffer(n, 0), ProtectedAnswer(Pattern(n, 0x33))); },
       [&](CUKey& k, size_t n) { return k.ReadBinaryInCipherMac(0, static_cast<uint8_t>(n), out); }},
      {"protected write", 239, 249,
       [](size_t n) { return ProtectedCommand("84D60000", ByteBuffer(kInput.begin(), kInput.begin() + n)); },
       [&](CUKey& k, size_t n) { return k.UpdateBinaryInCipherMac(0, in, static_cast<uint8_t>(n)); }},
      // The new PIN beside a four-byte old one: both with their length bytes make 239 bytes.
      {"PIN change with both PINs", 233, 249, [](size_t n) { return ProtectedCommand("84F4010C", PinPlain(n)); },
       [&](CUKey& k, size_t n) {
         return k.ChangePinInCipherMac(kOldPin.data(), static_cast<uint8_t>(kOldPin.size()), in,
                                       static_cast<uint8_t>(n), &tries);
       }},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on an open key, whatever an earlier one did to it.
    if (!hid_.IsOpen()) {
      ASSERT_EQ(hid_.Open(qx::testing::kKeyPath.c_str()), 1);
    }
    Script(c.steps(c.largest));
    EXPECT_EQ(c.call(ukey_, c.largest), qx::kOk);
    ExpectScriptFollowed();
    EXPECT_EQ(key_->commands().back().size(), c.commandLength);

    const size_t reports = key_->reports().size();
    Script({});
    EXPECT_EQ(c.call(ukey_, c.largest + 1), qx::kScardInvalidValue);
    EXPECT_EQ(key_->reports().size(), reports);
    EXPECT_TRUE(hid_.IsOpen());

    Script({{Hex("00A40000023F00"), {}, 0x9000, 2}});
    EXPECT_EQ(ukey_.SelectFile(0x3F00), qx::kOk);
    ExpectScriptFollowed();
  }
}

}  // namespace
