/*
 * Checks CUKey's protected commands against the scripted key. Each protected command follows a
 * Challenge step, its bytes are checked by a Protected verifier, and its answer is built with
 * ProtectedAnswer. Run gives every call a 300-byte buffer of 0xEE and a tries byte of 0xEE, so
 * checks can tell what was written. Cases cover PIN change and its status words, protected file
 * reads and writes, chained block loads, encrypted key data and external authentication. The last
 * test runs in a child process with the key settings pointing at a missing file.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/ukey/independent_des.h"
#include "tests/unit/ukey/key_steps.h"
#include "tests/unit/ukey/ukey_fixture.h"

using qx::ByteBuffer;
using qx::Status;
using qx::testing::Hex;
using qx::testing::Key16;
using qx::testing::Pattern;
using qx::testing::Step;
using qx::testing::Challenge;
using qx::testing::kChallenge;
using qx::testing::Protected;
using qx::testing::ProtectedAnswer;

namespace {

// Like the commands test's Case, but the call gets the output buffer and the tries byte, and check
// sees both afterwards.
struct Case {
  std::string name;
  std::vector<Step> steps;
  std::function<Status(CUKey&, uint8_t*, uint8_t&)> call;
  Status status;
  std::function<void(const uint8_t*, uint8_t)> check = [](const uint8_t*, uint8_t) {};
};

class UKeySecure : public qx::testing::UKeyFixture {
 protected:
  // The buffer and tries markers are reset for each case, and the script is checked before check
  // runs.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Script(c.steps);
      uint8_t out[300];
      std::memset(out, 0xEE, sizeof out);
      uint8_t tries = 0xEE;
      EXPECT_EQ(c.call(ukey_, out, tries), c.status);
      ExpectScriptFollowed();
      c.check(out, tries);
    }
  }
};

// A four-byte old PIN and a six-byte new one, so length mix-ups show in the plain text.
const ByteBuffer kOld = Hex("31323334"), kNew = Hex("353637383930");

// Each PIN preceded by its length. For kOld and kNew this gives 04 31323334 06 353637383930, and
// an empty old PIN yields a single 00 in its place.
ByteBuffer PinPlain(const ByteBuffer& oldPin, const ByteBuffer& newPin) {
  ByteBuffer p;
  p.push_back(static_cast<uint8_t>(oldPin.size()));
  p.insert(p.end(), oldPin.begin(), oldPin.end());
  p.push_back(static_cast<uint8_t>(newPin.size()));
  p.insert(p.end(), newPin.begin(), newPin.end());
  return p;
}

// The change used by most cases: kOld to kNew, writing tries left into tries.
Status ChangePin(CUKey& k, uint8_t& tries) {
  return k.ChangePinInCipherMac(kOld.data(), 4, kNew.data(), 6, &tries);
}

// The protected command is checked only by its verifier: P1 01 with an old PIN, and 03 without one
// or on the keypad.
TEST_F(UKeySecure, ChangePinIsEncryptedAndMacedAndReadsTriesLeft) {
  // The command is left empty, so ExpectScriptFollowed compares nothing byte for byte and relies
  // on the Protected verifier.
  auto changeStep = [](uint16_t sw) {
    Step s;
    s.sw = sw;
    s.verify = Protected("84F4010C", PinPlain(kOld, kNew));
    return s;
  };
  // 63Cx gives kScardInvalidChv with x tries left, from 0 to 15. 6300 and 6983 mean blocked, and
  // 6305 is unexpected. Outside 63Cx the tries byte stays 0xEE.
  struct SwCase {
    uint16_t sw;
    Status status;
    uint8_t tries;
  } sws[] = {
      {0x9000, 0, 0xEE},
      {0x63C2, qx::kScardInvalidChv, 2},
      {0x63C0, qx::kScardInvalidChv, 0},  // unlike VERIFY, still a wrong PIN
      {0x63CF, qx::kScardInvalidChv, 15},
      {0x6300, qx::kScardChvBlocked, 0xEE},
      {0x6983, qx::kScardChvBlocked, 0xEE},
      {0x6305, qx::kScardUnexpected, 0xEE},
      {0x6982, qx::kScardSecurityViolation, 0xEE},
  };
  std::vector<Case> cases;
  for (const SwCase& s : sws) {
    cases.push_back({"status word " + std::to_string(s.sw), {Challenge(), changeStep(s.sw)},
                     [](CUKey& k, uint8_t*, uint8_t& t) { return ChangePin(k, t); }, s.status,
                     [s](const uint8_t*, uint8_t t) { EXPECT_EQ(t, s.tries); }});
  }
  // With no old PIN, P1 is 03 and the plain text starts with a zero length.
  Step noOld;
  noOld.verify = Protected("84F4030C", PinPlain({}, kNew));
  cases.push_back({"no old PIN", {Challenge(), noOld},
                   [](CUKey& k, uint8_t*, uint8_t& t) { return k.ChangePinInCipherMac(nullptr, 0, kNew.data(), 6, &t); },
                   0});
  // The keypad change carries no PIN bytes, and its 63C1 answer yields one try left.
  Step keypad;
  keypad.verify = Protected("84F4030C", {}, false, true);
  keypad.sw = 0x63C1;
  cases.push_back({"PIN change on the keypad", {Challenge(), keypad},
                   [](CUKey& k, uint8_t*, uint8_t& t) { return k.ChangePinFromKeypad(&t); }, qx::kScardInvalidChv,
                   [](const uint8_t*, uint8_t t) { EXPECT_EQ(t, 1); }});
  // A seven-byte challenge ends the call before the protected command, which the single step
  // enforces.
  cases.push_back({"a short challenge stops before the protected command", {Challenge(0x9000, 7)},
                   [](CUKey& k, uint8_t*, uint8_t& t) { return ChangePin(k, t); }, qx::kScardUnexpected});
  // The call carries on after a challenge answered 6A86. ExternalAuthenticate, by contrast, fails
  // on that status.
  cases.push_back({"the challenge's status word is not examined", {Challenge(0x6A86), changeStep(0x9000)},
                   [](CUKey& k, uint8_t*, uint8_t& t) { return ChangePin(k, t); }, 0});
  Run(cases);
}

// Each read or write follows a challenge, and bad answers must leave the first output byte at its
// marker.
TEST_F(UKeySecure, ProtectedFileReadsAndWrites) {
  const ByteBuffer data = Pattern(5, 0x33);
  Step read;
  read.verify = Protected("84B00010", ByteBuffer(5, 0));
  read.answer = ProtectedAnswer(data);
  Step readWrongLength = read;
  // Decrypting to 4 bytes when 5 were asked fails, and nothing is written.
  readWrongLength.answer = ProtectedAnswer(Pattern(4, 0x33));
  Step readRefused = read;
  readRefused.answer = {};
  // The 6988 refusal surfaces as the status below.
  readRefused.sw = 0x6988;
  Step readNotBlocks = read;
  // Ten raw bytes are not accepted as cipher text, and nothing is written.
  readNotBlocks.answer = Hex("0102030405060708090A");
  Step write;
  // The header 84D60004 carries the offset 0x0004, and the plain text is the ten data bytes.
  write.verify = Protected("84D60004", Pattern(10, 0x44));
  Run({
      {"read", {Challenge(), read}, [](CUKey& k, uint8_t* o, uint8_t&) { return k.ReadBinaryInCipherMac(0x0010, 5, o); },
       0,
       [&](const uint8_t* o, uint8_t) {
         EXPECT_EQ(ByteBuffer(o, o + 5), data);
         EXPECT_EQ(o[5], 0xEE);
       }},
      {"read whose length differs from the one asked", {Challenge(), readWrongLength},
       [](CUKey& k, uint8_t* o, uint8_t&) { return k.ReadBinaryInCipherMac(0x0010, 5, o); }, qx::kScardUnexpected,
       [](const uint8_t* o, uint8_t) { EXPECT_EQ(o[0], 0xEE); }},
      {"read refused", {Challenge(), readRefused},
       [](CUKey& k, uint8_t* o, uint8_t&) { return k.ReadBinaryInCipherMac(0x0010, 5, o); }, 0x8034000B},
      {"read answered with broken cipher text", {Challenge(), readNotBlocks},
       [](CUKey& k, uint8_t* o, uint8_t&) { return k.ReadBinaryInCipherMac(0x0010, 5, o); }, qx::kScardUnexpected,
       [](const uint8_t* o, uint8_t) { EXPECT_EQ(o[0], 0xEE); }},
      {"read of nothing", {}, [](CUKey& k, uint8_t* o, uint8_t&) { return k.ReadBinaryInCipherMac(0x0010, 0, o); },
       qx::kScardUnexpected},
      {"read after a short challenge", {Challenge(0x9000, 7)},
       [](CUKey& k, uint8_t* o, uint8_t&) { return k.ReadBinaryInCipherMac(0x0010, 5, o); }, qx::kScardUnexpected},
      {"write", {Challenge(), write},
       [](CUKey& k, uint8_t*, uint8_t&) {
         ByteBuffer d = Pattern(10, 0x44);
         return k.UpdateBinaryInCipherMac(0x0004, d.data(), 10);
       },
       0},
  });
}

// Loading chains the blocks into one extended-length protected command.
TEST_F(UKeySecure, LoadBlocksUsesTheExtendedLengthInTheMac) {
  ByteBuffer blocks = Pattern(32, 0x55);
  // Plain text is the block count (02), then each block preceded by its index: 00, 16 bytes, 01,
  // 16 bytes, 35 bytes in all.
  ByteBuffer plain = Hex("02 00");
  plain.insert(plain.end(), blocks.begin(), blocks.begin() + 16);
  plain.push_back(0x01);
  plain.insert(plain.end(), blocks.begin() + 16, blocks.end());
  Step load;
  load.verify = Protected("84564000", plain, true);
  Step loadExact;  // 35 plain bytes -> 40 of cipher text -> length field 44
  // The header is followed by 00 and a two-byte length 0x002C (44), the extended form.
  loadExact.verify = [](const ByteBuffer& cmd) { EXPECT_EQ(qx::ToHex(cmd.data(), 7), "8456400000002C"); };
  Run({
      {"two blocks", {Challenge(), load},
       [&](CUKey& k, uint8_t*, uint8_t&) { return k.LoadBlocksInCipherMac(blocks.data(), 32, 2); }, 0},
      {"two blocks, header", {Challenge(), loadExact},
       [&](CUKey& k, uint8_t*, uint8_t&) { return k.LoadBlocksInCipherMac(blocks.data(), 32, 2); }, 0},
      {"five blocks", {},
       [&](CUKey& k, uint8_t*, uint8_t&) {
         // Five blocks, 31 bytes for two blocks, and zero blocks are all refused before any
         // command.
         ByteBuffer five(80);
         return k.LoadBlocksInCipherMac(five.data(), 80, 5);
       },
       qx::kScardUnexpected},
      {"total not a whole number of blocks", {},
       [&](CUKey& k, uint8_t*, uint8_t&) { return k.LoadBlocksInCipherMac(blocks.data(), 31, 2); }, qx::kScardUnexpected},
      {"no blocks", {}, [&](CUKey& k, uint8_t*, uint8_t&) { return k.LoadBlocksInCipherMac(blocks.data(), 0, 0); },
       qx::kScardUnexpected},
  });
}

TEST_F(UKeySecure, KeyDataComesBackEncrypted) {
  const ByteBuffer data = Pattern(20, 0x66);
  // The first argument becomes P2, and the answer decrypts to the 20 data bytes.
  Step get{Hex("846E030200"), ProtectedAnswer(data)};
  // A four-byte answer leaves nothing to decrypt, yet the call succeeds with length 0.
  Step empty{Hex("846E030300"), Hex("CAFEBABE")};
  Step refused{Hex("846E030200"), {}, 0x6985};
  // Shared through a shared_ptr so that the lambdas copied into each Case write and read the same
  // length slot.
  struct Result {
    uint32_t len = 0xDEAD;
  };
  auto result = std::make_shared<Result>();
  Run({
      {"data", {Challenge(), get},
       [result](CUKey& k, uint8_t* o, uint8_t&) { return k.GetKeyDataInCipher(2, o, 20, &result->len); }, 0,
       [&, result](const uint8_t* o, uint8_t) {
         EXPECT_EQ(ByteBuffer(o, o + 20), data);
         EXPECT_EQ(result->len, 20u);
       }},
      {"nothing to decrypt", {Challenge(), empty},
       [result](CUKey& k, uint8_t* o, uint8_t&) { return k.GetKeyDataInCipher(3, o, 20, &result->len); }, 0,
       [result](const uint8_t*, uint8_t) { EXPECT_EQ(result->len, 0u); }},
      {"more than the room given", {Challenge(), get},
       [result](CUKey& k, uint8_t* o, uint8_t&) { return k.GetKeyDataInCipher(2, o, 19, &result->len); },
       qx::kScardUnexpected, [](const uint8_t* o, uint8_t) { EXPECT_EQ(o[0], 0xEE); }},
      {"challenge refused", {Challenge(0x6982)},
       [result](CUKey& k, uint8_t* o, uint8_t&) { return k.GetKeyDataInCipher(2, o, 20, &result->len); },
       qx::kScardSecurityViolation},
      {"export refused", {Challenge(), refused},
       [result](CUKey& k, uint8_t* o, uint8_t&) { return k.GetKeyDataInCipher(2, o, 20, &result->len); },
       qx::kScardNoAccess},
  });
}

// The expected cryptogram is the 16-byte challenge encrypted with TdesEcb under AuthKey, sent
// after 0082 0001 10.
TEST_F(UKeySecure, ExternalAuthenticationEncryptsTheChallengeWithTheAuthenticationKey) {
  ByteBuffer challenge = Pattern(16, 0x77);
  ByteBuffer cryptogram = qx::testing::TdesEcb(qx::testing::AuthKey(), challenge, true);
  ByteBuffer auth = Hex("0082000110");
  auth.insert(auth.end(), cryptogram.begin(), cryptogram.end());
  Run({
      {"accepted", {{Hex("8084000010"), challenge}, {auth}},
       [](CUKey& k, uint8_t*, uint8_t&) { return k.ExternalAuthenticate(); }, 0},
      {"refused", {{Hex("8084000010"), challenge}, {auth, {}, 0x6982}},
       [](CUKey& k, uint8_t*, uint8_t&) { return k.ExternalAuthenticate(); }, qx::kScardSecurityViolation},
      {"challenge too short", {{Hex("8084000010"), Pattern(15)}},
       [](CUKey& k, uint8_t*, uint8_t&) { return k.ExternalAuthenticate(); }, qx::kScardUnexpected},
      {"challenge refused", {{Hex("8084000010"), challenge, 0x6A86}},
       [](CUKey& k, uint8_t*, uint8_t&) { return k.ExternalAuthenticate(); }, qx::kScardUnexpected},
  });
}

// Runs in a child process of its own: the key settings are loaded once per process.
void RunWithoutKeySettings() {
  ::setenv("QXUKEY_KEYS", "/nonexistent/qxukey-keys.ini", 1);
  // The fixture is not used here, so the clock, backend and key are set up by hand inside the
  // child.
  qx::FakeClock clock;
  qx::ScopedClock scopedClock(&clock);
  qx::testing::FakeBackend backend;
  auto key = std::make_shared<qx::testing::FakeKey>(64);
  // Every command gets 16 bytes and 9000, so a challenge would succeed and only the missing
  // settings can stop the calls.
  key->Respond([](const ByteBuffer&) { return qx::testing::KeyAnswer{Pattern(16), 0x9000, 0}; });
  backend.Add(qx::testing::kKeyPath, key);
  qx::testing::ScopedBackend scoped(&backend);
  CHidManager hid;
  // Exit code 2 marks a failed setup and 1 marks a failed check, both different from the 0 that
  // EXPECT_EXIT wants.
  if (hid.Open(qx::testing::kKeyPath.c_str()) != 1) std::exit(2);
  CUKey k(&hid);
  uint8_t out[64], tries = 0;
  uint32_t len = 0;
  const uint8_t pin[4] = {1, 2, 3, 4};
  // The six calls must each fail with no report reaching the key.
  bool ok = k.ChangePinFromKeypad(&tries) == qx::kScardUnexpected &&
            k.ChangePinInCipherMac(pin, 4, pin, 4, &tries) == qx::kScardUnexpected &&
            k.ReadBinaryInCipherMac(0, 4, out) == qx::kScardUnexpected &&
            k.UpdateBinaryInCipherMac(0, pin, 4) == qx::kScardUnexpected &&
            k.LoadBlocksInCipherMac(out, 16, 1) == qx::kScardUnexpected &&
            k.GetKeyDataInCipher(2, out, sizeof out, &len) == qx::kScardUnexpected &&
            key->reports().empty();
  // Authentication asks for its challenge first, then finds it has no key to answer with.
  ok = ok && k.ExternalAuthenticate() == qx::kScardUnexpected && key->commands().size() == 1;
  // Exits with 0 only when every condition held.
  std::exit(ok ? 0 : 1);
}

// Without the key settings file no key can be built: every protected command ends before a report.
TEST(UKeySecureWithoutKeySettings, ProtectedCommandsFailWithoutSendingAnything) {
  // The threadsafe style re-runs the test binary for the child, so the child loads the settings
  // afresh from the variable it sets.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passes only on exit code 0, and no output is expected.
  EXPECT_EXIT(RunWithoutKeySettings(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
