// The PIN (given, typed on the keypad, changed), challenges and the commands under secure messaging.
#include "tests/system/bus/key_bus.h"

namespace qxbus {
namespace {

using PinOnBus = KeyOnBus;

std::pair<int, int> PinCounters(CUKey& key) {
  uint8_t maxTries = 0xEE, left = 0xEE;
  EXPECT_EQ(key.GetPinStatus(&maxTries, &left), qx::kOk);
  return {maxTries, left};
}

TEST_F(PinOnBus, WrongPinsCountDownToBlockedAndOnlyTheIssuersResetUnblocks) {
  ASSERT_EQ(PinCounters(key_), std::make_pair(6, 6));
  for (int left = 5; left >= 0; --left) {
    SCOPED_TRACE("tries left " + std::to_string(left));
    uint8_t reported = 0xEE;
    EXPECT_EQ(key_.Verify(U8("00000000"), 8, &reported), left > 0 ? qx::kScardInvalidChv : qx::kScardChvBlocked);
    EXPECT_EQ(reported, left);
    EXPECT_EQ(PinCounters(key_), std::make_pair(6, left));
    EXPECT_EQ(Field("tries_left"), std::to_string(left));
  }
  EXPECT_EQ(Field("blocked"), "true");
  uint8_t reported = 0xEE;
  EXPECT_EQ(VerifyTestPin(), qx::kScardChvBlocked);
  EXPECT_EQ(key_.ChangePinInCipherMac(U8(qxtest::kTestPin), 8, U8("11223344"), 8, &reported), qx::kScardChvBlocked);
  // A blocked key does not wait for its keypad: the host gets the answer at once.
  EXPECT_EQ(key_.Verify(nullptr, 0, &reported), qx::kScardChvBlocked);
  EXPECT_EQ(key_.ChangePinFromKeypad(&reported), qx::kScardChvBlocked);
  EXPECT_EQ(Field("waiting"), "none");

  // Setting the PIN without the old one needs the authenticated session.
  EXPECT_EQ(key_.ChangePinInCipherMac(nullptr, 0, U8("11223344"), 8, &reported), qx::kScardSecurityViolation);
  ASSERT_EQ(key_.ExternalAuthenticate(), qx::kOk);
  ASSERT_EQ(key_.ChangePinInCipherMac(nullptr, 0, U8("11223344"), 8, &reported), qx::kOk);
  EXPECT_EQ(PinCounters(key_), std::make_pair(6, 6));
  EXPECT_EQ(Field("blocked"), "false");
  EXPECT_EQ(key_.Verify(U8("11223344"), 8, &reported), qx::kOk);
  EXPECT_EQ(Field("verified"), "true");
}

TEST_F(PinOnBus, PinChangedUnderSecureMessagingTakesTheNewPinAndRefusesTheOld) {
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  EXPECT_EQ(Field("verified"), "true");
  uint8_t left = 0xEE;
  EXPECT_EQ(key_.Verify(U8("13572468"), 8, &left), qx::kScardInvalidChv);
  EXPECT_EQ(left, 5);
  EXPECT_EQ(Field("verified"), "false");

  struct Case {
    const char* name;
    const char* oldPin;
    const char* newPin;
    Status status;
    int triesLeft;  // the key's counter afterwards
  };
  const Case cases[] = {
      {"wrong old PIN", "99999999", "13572468", qx::kScardInvalidChv, 4},
      {"new PIN too short", qxtest::kTestPin, "123", 0x80340008, 6},
      {"new PIN with the keypad's separator", qxtest::kTestPin, "1234#567", 0x80340008, 6},
      {"right old PIN", qxtest::kTestPin, "13572468", qx::kOk, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t reported = 0xEE;
    EXPECT_EQ(key_.ChangePinInCipherMac(U8(c.oldPin), static_cast<uint8_t>(std::strlen(c.oldPin)), U8(c.newPin),
                                        static_cast<uint8_t>(std::strlen(c.newPin)), &reported),
              c.status);
    if (c.status == qx::kScardInvalidChv) {
      EXPECT_EQ(reported, c.triesLeft);
    }
    EXPECT_EQ(PinCounters(key_).second, c.triesLeft);
  }
  EXPECT_EQ(VerifyTestPin(), qx::kScardInvalidChv);
  EXPECT_EQ(key_.Verify(U8("13572468"), 8, &left), qx::kOk);
  EXPECT_EQ(PinCounters(key_).second, 6);
}

TEST_F(PinOnBus, PinTypedOnTheKeypadWhileTheHostWaitsForTheBusyKey) {
  struct Step {
    const char* name;
    bool change;                     // ChangePinFromKeypad, else Verify without a PIN
    std::vector<std::string> typed;  // one keypad call each; empty: the keypad's cancel key
    Status status;
    int triesLeft;
  };
  const Step steps[] = {
      {"verify", false, {qxtest::kTestPin}, qx::kOk, 6},
      {"wrong PIN", false, {"00000000"}, qx::kScardInvalidChv, 5},
      {"cancelled", false, {}, qx::kScardCancelledByUser, 5},
      {"change in one entry", true, {std::string(qxtest::kTestPin) + "#11223344"}, qx::kOk, 6},
      {"change old then new", true, {"11223344", "55667788"}, qx::kOk, 6},
      {"change with a wrong old PIN", true, {"99999999#12121212"}, qx::kScardInvalidChv, 5},
      {"change cancelled", true, {}, qx::kScardCancelledByUser, 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    uint8_t left = 0xEE;
    Status st = WithCustomer([&] { return s.change ? key_.ChangePinFromKeypad(&left) : key_.Verify(nullptr, 0, &left); },
                             s.change ? "keypad-change" : "keypad-verify", [&] {
                               if (s.typed.empty()) {
                                 EXPECT_EQ(Emu({"keypad", kName, "--cancel"}).exit, 0);
                               }
                               for (const std::string& keys : s.typed) Type(keys);
                             });
    EXPECT_EQ(st, s.status);
    if (s.status == qx::kScardInvalidChv) {
      EXPECT_EQ(left, s.triesLeft);
    }
    EXPECT_EQ(PinCounters(key_).second, s.triesLeft);
    EXPECT_EQ(Field("waiting"), "none");
  }
  uint8_t left = 0xEE;
  EXPECT_EQ(key_.Verify(U8("55667788"), 8, &left), qx::kOk);
  EXPECT_EQ(Field("verified"), "true");
}

TEST_F(PinOnBus, ChallengesAndExternalAuthentication) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_EQ(key_.GetChallenge(8, a), qx::kOk);
  ASSERT_EQ(key_.GetChallenge(8, b), qx::kOk);
  EXPECT_NE(ByteBuffer(a, a + 8), ByteBuffer(b, b + 8));
  EXPECT_EQ(key_.GetChallenge(32, a), qx::kOk);
  EXPECT_EQ(key_.GetChallenge(33, a), qx::kScardInvalidValue);
  EXPECT_EQ(key_.GetChallenge(0, a), qx::kScardInvalidValue);

  EXPECT_EQ(Field("authenticated"), "false");
  ASSERT_EQ(key_.ExternalAuthenticate(), qx::kOk);
  EXPECT_EQ(Field("authenticated"), "true");
}

TEST_F(PinOnBus, ProtectedReadsAndWritesAndTheEncryptedKeyData) {
  const std::string label = "Protected label";
  ASSERT_EQ(key_.SelectFile(kLabel), qx::kOk);
  // Protected writes are authorised by their MAC alone.
  ASSERT_EQ(key_.UpdateBinaryInCipherMac(0, U8(label.c_str()), static_cast<uint8_t>(label.size() + 1)), qx::kOk);
  EXPECT_EQ(Field("label"), label);
  uint8_t back[64] = {};
  ASSERT_EQ(key_.ReadBinaryInCipherMac(0, static_cast<uint8_t>(label.size()), back), qx::kOk);
  EXPECT_EQ(ByteBuffer(back, back + label.size()), Bytes(label));
  EXPECT_EQ(ReadKeyFile(kLabel, 0, label.size()), Bytes(label));

  // A whole certificate read under secure messaging is the one read in clear.
  const ByteBuffer certificate = ReadKeyFile(0x5400, 0, 1000);
  ASSERT_EQ(certificate.size(), 1000u);
  ByteBuffer protectedRead;
  for (uint16_t offset = 0; offset < 1000; offset += 200) {
    uint8_t piece[200];
    ASSERT_EQ(key_.ReadBinaryInCipherMac(offset, 200, piece), qx::kOk);
    protectedRead.insert(protectedRead.end(), piece, piece + 200);
  }
  EXPECT_EQ(protectedRead, certificate);
  // Lengths around the cipher block and up to the longest that one command frame carries.
  ASSERT_EQ(key_.SelectFile(0x5401), qx::kOk);
  for (uint8_t n : {1, 7, 8, 239}) {
    SCOPED_TRACE("length " + std::to_string(n));
    ByteBuffer data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(n + i * 3);
    ASSERT_EQ(key_.UpdateBinaryInCipherMac(300, data.data(), n), qx::kOk);
    uint8_t piece[255] = {};
    ASSERT_EQ(key_.ReadBinaryInCipherMac(300, n, piece), qx::kOk);
    EXPECT_EQ(ByteBuffer(piece, piece + n), data);
    EXPECT_EQ(ReadKeyFile(0x5401, 300, n), data);
    ASSERT_EQ(key_.SelectFile(0x5401), qx::kOk);
  }
  // One byte more would not fit one frame: refused unsent, and the key stays usable.
  uint8_t longest[240] = {};
  EXPECT_EQ(key_.UpdateBinaryInCipherMac(300, longest, 240), qx::kScardInvalidValue);
  EXPECT_EQ(key_.ReadBinaryInCipherMac(300, 240, longest), qx::kScardInvalidValue);
  EXPECT_TRUE(hid_.IsOpen());
  ASSERT_EQ(key_.SelectFile(0x5400), qx::kOk);
  EXPECT_EQ(key_.ReadBinaryInCipherMac(2000, 100, back), qx::kScardInvalidValue);
  ASSERT_EQ(key_.SelectFile(0x5300), qx::kOk);
  EXPECT_EQ(key_.ReadBinaryInCipherMac(0, 16, back), qx::kScardSecurityViolation);
  EXPECT_EQ(key_.UpdateBinaryInCipherMac(0, back, 16), qx::kScardSecurityViolation);

  // The identification text, plain and encrypted.
  uint8_t info[64] = {};
  uint32_t infoLength = 0;
  ASSERT_EQ(key_.GetKeyInformation(info, sizeof info, &infoLength), qx::kOk);
  const std::string serial = Field("serial");
  ASSERT_EQ(serial.size(), 17u);
  EXPECT_EQ(serial.rfind("QXEMU", 0), 0u);
  EXPECT_EQ(ByteBuffer(info, info + infoLength), Bytes(serial + std::string(1, '\0')));
  EXPECT_EQ(key_.GetKeyInformation(info, 17, &infoLength), qx::kScardUnexpected);

  struct Case {
    uint8_t selector;
    ByteBuffer plain;
    Status status;
  };
  auto keyData = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE("selector " + std::to_string(c.selector));
      uint8_t out[64] = {};
      uint32_t n = 0xDEAD;
      EXPECT_EQ(key_.GetKeyDataInCipher(c.selector, out, sizeof out, &n), c.status);
      if (c.status == qx::kOk) {
        EXPECT_EQ(ByteBuffer(out, out + n), c.plain);
      }
    }
  };
  keyData({{0, Bytes(serial), qx::kOk},
           {1, Bytes(label), qx::kOk},
           {2, {6, 6, 0, 0}, qx::kOk},
           {3, {}, qx::kScardInvalidParameter}});
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  ASSERT_EQ(key_.ExternalAuthenticate(), qx::kOk);
  keyData({{2, {6, 6, 1, 1}, qx::kOk}});

  // Key blocks: one to four of 16 bytes; other counts never reach the key.
  ByteBuffer blocks(64);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(key_.LoadBlocksInCipherMac(blocks.data(), 64, 4), qx::kOk);
  EXPECT_EQ(key_.LoadBlocksInCipherMac(blocks.data(), 16, 1), qx::kOk);
  EXPECT_EQ(key_.LoadBlocksInCipherMac(blocks.data(), 32, 1), qx::kScardUnexpected);
  EXPECT_EQ(key_.LoadBlocksInCipherMac(blocks.data(), 0, 0), qx::kScardUnexpected);
  // The protected commands left the session as it was.
  keyData({{2, {6, 6, 1, 1}, qx::kOk}});
}

}  // namespace
}  // namespace qxbus
