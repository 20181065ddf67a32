// The symmetric command, the key's screen and buttons, its key records, and a key pulled out.
#include <algorithm>

#include "tests/system/bus/key_bus.h"
#include "tests/system/bus/openssl_check.h"
#include "ukey/screen_text.h"

namespace qxbus {
namespace {

using PanelOnBus = KeyOnBus;

TEST_F(PanelOnBus, SymmetricCipherAgreesWithDesKnownAnswersAndOpenSslTripleDes) {
  const ByteBuffer desKey = Hex("133457799BBCDFF1");
  const ByteBuffer tdesKey = Hex("0123456789ABCDEF FEDCBA9876543210");
  ByteBuffer long224(224);
  for (size_t i = 0; i < long224.size(); ++i) long224[i] = static_cast<uint8_t>(i * 29 + 3);
  const ByteBuffer tdesCipher = ossl::TripleDesEcb(tdesKey, true, long224);
  ASSERT_EQ(tdesCipher.size(), 224u);

  struct Case {
    const char* name;
    uint8_t algorithm, direction;
    ByteBuffer key, in, out;
    Status status;
  };
  const Case cases[] = {
      {"DES encrypt", 0x01, 0x01, desKey, Hex("0123456789ABCDEF"), Hex("85E813540F0AB405"), qx::kOk},
      {"DES decrypt", 0x01, 0x02, desKey, Hex("85E813540F0AB405 85E813540F0AB405"),
       Hex("0123456789ABCDEF 0123456789ABCDEF"), qx::kOk},
      {"triple DES encrypt", 0x02, 0x01, tdesKey, long224, tdesCipher, qx::kOk},
      {"triple DES decrypt", 0x02, 0x02, tdesKey, tdesCipher, long224, qx::kOk},
      {"input not in whole blocks", 0x02, 0x01, tdesKey, Hex("0102030405060708 0102"), {}, qx::kScardInvalidValue},
      {"DES with a triple-DES key", 0x01, 0x01, tdesKey, Hex("0123456789ABCDEF"), {}, qx::kScardInvalidValue},
      {"unknown algorithm", 0x03, 0x01, desKey, Hex("0123456789ABCDEF"), {}, 0x80340008},
      {"unknown direction", 0x02, 0x03, tdesKey, Hex("0123456789ABCDEF"), {}, 0x80340008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[300];
    uint32_t n = 0xDEAD;
    EXPECT_EQ(key_.SymmetricCipher(c.algorithm, c.direction, c.key.data(), static_cast<uint8_t>(c.key.size()),
                                   c.in.data(), static_cast<uint16_t>(c.in.size()), out, &n, sizeof out),
              c.status);
    if (c.status == qx::kOk) {
      EXPECT_EQ(qx::ToHex(ByteBuffer(out, out + n)), qx::ToHex(c.out));
    } else {
      EXPECT_EQ(n, 0xDEADu);
    }
  }
  uint8_t small[8];
  uint32_t n = 0;
  EXPECT_EQ(key_.SymmetricCipher(0x01, 0x01, desKey.data(), 8, long224.data(), 16, small, &n, sizeof small),
            qx::kScardUnexpected);
}

// The screen the key shows for display blocks written at (page, column), from the documented layout:
// block k holds the upper page of cells 2k and 2k+1, then their lower page; top pixel in bit 7.
struct Written {
  uint8_t page, column;
  ByteBuffer block;
};
std::vector<std::string> ExpectedScreen(const std::vector<Written>& writes) {
  std::vector<std::string> rows(64, std::string(128, '.'));
  for (const Written& w : writes) {
    for (size_t k = 0; k < 4; ++k)
      for (size_t half = 0; half < 2; ++half)
        for (size_t x = 0; x < 8; ++x) {
          const size_t column = w.column + (2 * k + half) * 8 + x;
          for (size_t lower = 0; lower < 2; ++lower) {
            const uint8_t byte = w.block[k * 32 + lower * 16 + half * 8 + x];
            for (size_t bit = 0; bit < 8; ++bit)
              rows[(w.page + lower) * 8 + bit][column] = (byte >> (7 - bit)) & 1 ? '#' : '.';
          }
        }
  }
  return rows;
}

TEST_F(PanelOnBus, DisplayBlocksAndRenderedTextShowOnTheScreenAndInstruction52ClearsIt) {
  std::vector<Written> writes;
  for (auto [page, column] : {std::pair<uint8_t, uint8_t>{0, 0}, {3, 40}, {6, 64}}) {
    ByteBuffer block(128);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37 + page * 11 + column);
    ASSERT_EQ(key_.WriteDisplayBlock(page, column, block.data()), qx::kOk);
    writes.push_back({page, column, block});
  }
  EXPECT_EQ(Screen(), ExpectedScreen(writes));
  const ByteBuffer block(128, 0xFF);
  EXPECT_EQ(key_.WriteDisplayBlock(7, 0, block.data()), qx::kScardInvalidParameter);
  EXPECT_EQ(key_.WriteDisplayBlock(0, 65, block.data()), qx::kScardInvalidParameter);
  EXPECT_EQ(Screen(), ExpectedScreen(writes));

  ASSERT_EQ(key_.Instruction52(), qx::kOk);
  EXPECT_EQ(Screen(), ExpectedScreen({}));

  // A line of text rendered on the PC: its left half at column 0, its right half at 64.
  const std::string text = "QXUKey  1234.56";
  ByteBuffer padded(16, 0);
  std::copy(text.begin(), text.end(), padded.begin());
  uint8_t bitmap[qx::kLineBitmapBytes];
  ASSERT_TRUE(qx::RenderLine(padded.data(), bitmap));
  ASSERT_EQ(qx::WriteScreenLine(&key_, U8(text.c_str()), text.size(), 1), qx::kOk);
  const std::vector<std::string> shown = Screen();
  EXPECT_EQ(shown, ExpectedScreen({{2, 0, ByteBuffer(bitmap, bitmap + 128)}, {2, 64, ByteBuffer(bitmap + 128, bitmap + 256)}}));
  EXPECT_NE(std::count(shown[20].begin(), shown[20].end(), '#'), 0);
}

std::string GetKeyState(CUKey& key) {
  uint8_t state = 0xEE;
  uint16_t sw = 0;
  EXPECT_EQ(key.GetKeyState(&state, &sw), qx::kOk);
  EXPECT_EQ(sw, 0x9000);
  return state == 0 ? "none" : std::string(1, static_cast<char>(state));
}

TEST_F(PanelOnBus, ArmedButtonPressedOnTheKeyIsReportedOnceByGetKeyState) {
  EXPECT_EQ(GetKeyState(key_), "none");
  EXPECT_NE(Emu({"press", kName, "confirm"}).exit, 0) << "a button the key did not arm";

  struct Case {
    const char* button;
    uint32_t flags;
    char state;
  };
  const Case cases[] = {{"confirm", 0x02, '\r'}, {"cancel", 0x01, '\x1B'}, {"up", 0x10, '.'}, {"down", 0x20, '#'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    ASSERT_EQ(key_.PutKeyRecord(c.flags, 0, 0, 0, 4, "", 0, 1), qx::kOk);
    EXPECT_NE(StatusJson().find(std::string("\"buttons_armed\":[\"") + c.button + "\"]"), std::string::npos)
        << StatusJson();
    ASSERT_EQ(Emu({"press", kName, c.button}).exit, 0);
    EXPECT_EQ(GetKeyState(key_), std::string(1, c.state));
    EXPECT_EQ(GetKeyState(key_), "none");
    // A press disarms the buttons until the host arms them again.
    EXPECT_NE(Emu({"press", kName, c.button}).exit, 0);
  }

  // Only the armed buttons press.
  ASSERT_EQ(key_.PutKeyRecord(0x02 | 0x01, 0, 0, 0, 4, "", 0, 1), qx::kOk);
  EXPECT_NE(Emu({"press", kName, "down"}).exit, 0);
  EXPECT_EQ(GetKeyState(key_), "none");

  // Instruction 0A puts the buttons back to rest and forgets a press not yet reported.
  ASSERT_EQ(Emu({"press", kName, "cancel"}).exit, 0);
  ASSERT_EQ(key_.Instruction0A(), qx::kOk);
  EXPECT_EQ(GetKeyState(key_), "none");
  ASSERT_EQ(key_.PutKeyRecord(0x02, 0, 0, 0, 4, "", 0, 1), qx::kOk);
  ASSERT_EQ(key_.Instruction0A(), qx::kOk);
  EXPECT_NE(Emu({"press", kName, "confirm"}).exit, 0);

  // Ending a transaction display clears the screen and forgets the press as well.
  const ByteBuffer block(128, 0x81);
  ASSERT_EQ(key_.WriteDisplayBlock(2, 0, block.data()), qx::kOk);
  ASSERT_EQ(key_.PutKeyRecord(0x02, 0, 0, 0, 4, "", 0, 1), qx::kOk);
  ASSERT_EQ(Emu({"press", kName, "confirm"}).exit, 0);
  ASSERT_EQ(key_.Instruction52Mode4(), qx::kOk);
  EXPECT_EQ(GetKeyState(key_), "none");
  EXPECT_EQ(Screen(), ExpectedScreen({}));
}

TEST_F(PanelOnBus, KeyRecordsNameTheirContainerFoundThroughThePinKeysetDirectory) {
  uint8_t found[2] = {0xEE, 0xEE};
  EXPECT_EQ(key_.FindContainerRecord("QXUKEY-PIN", 0xA400, found), qx::kScardFileNotFound);
  EXPECT_EQ(key_.PutKeyRecord(0, 0, 0, 0, 1, "QXUKEY-PIN", 3, 0x20), qx::kScardUnexpected);

  // The PIN keyset's first record and its name, written in clear by the authenticated host.
  ASSERT_EQ(key_.ExternalAuthenticate(), qx::kOk);
  const ByteBuffer record = Hex("000CA400 5500 5510 0000 5520");
  ASSERT_EQ(key_.SelectFile(kPinKeysetDir), qx::kOk);
  ASSERT_EQ(key_.UpdateRecord(1, record.data(), 12), qx::kOk);
  ASSERT_EQ(key_.SelectFile(0x5520), qx::kOk);
  ASSERT_EQ(key_.UpdateBinary(0, U8("QXUKEY-PIN"), 11), qx::kOk);

  struct Case {
    const char* name;
    uint16_t identifier;
    Status status;
  };
  const Case cases[] = {{"qxukey-pin", 0xA400, qx::kOk},
                        {"QXUKEY-PIN", 0xA400, qx::kOk},
                        {"QXUKEY-RSA", 0xA400, qx::kScardFileNotFound},
                        {"QXUKEY-PIN", 0x2400, qx::kScardFileNotFound},
                        {"QXUKEY-PI", 0xA400, qx::kScardFileNotFound}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    found[0] = found[1] = 0xEE;
    EXPECT_EQ(key_.FindContainerRecord(c.name, c.identifier, found), c.status);
    if (c.status == qx::kOk) {
      EXPECT_EQ(ByteBuffer(found, found + 2), Hex("5500"));
    }
  }

  // Records of every mode and algorithm form; none of them arms a button.
  struct Record {
    uint32_t mode;
    const char* name;
    uint32_t algorithm;
  };
  const Record records[] = {{0, "", 0}, {1, "", 1}, {2, "", 2}, {3, "QXUKEY-PIN", 3}, {1, "qxukey-pin", 3}};
  for (const Record& r : records) {
    SCOPED_TRACE("mode " + std::to_string(r.mode) + " algorithm " + std::to_string(r.algorithm));
    EXPECT_EQ(key_.PutKeyRecord(0x3FF, 0x3FFFFFF, 0x3FFFFFF, 0x3F, r.mode, r.name, r.algorithm, 0x20), qx::kOk);
    EXPECT_NE(StatusJson().find("\"buttons_armed\":[]"), std::string::npos);
  }
  EXPECT_EQ(key_.PutKeyRecord(0, 0, 0, 0, 5, "", 0, 1), 0x80340008);
  EXPECT_EQ(key_.PutKeyRecord(0, 0, 0, 0, 1, "QXUKEY-NONE", 3, 1), qx::kScardUnexpected);
}

TEST_F(PanelOnBus, PulledKeyFailsTheNextCommandClosesTheDeviceAndForgetsItsSession) {
  ASSERT_EQ(VerifyTestPin(), qx::kOk);
  ASSERT_EQ(key_.ExternalAuthenticate(), qx::kOk);
  ASSERT_EQ(Emu({"unplug", kName}).exit, 0);
  uint8_t maxTries = 0xEE, left = 0xEE;
  EXPECT_EQ(key_.GetPinStatus(&maxTries, &left), qx::kScardUnexpected);
  EXPECT_EQ(maxTries, 0xEE);
  EXPECT_FALSE(hid_.IsOpen());
  EXPECT_EQ(key_.SelectFile(kLabel), qx::kScardUnexpected);
  EXPECT_EQ(enumerater_.GetKeyCount(1), 0);
  EXPECT_EQ(Field("plugged"), "false");

  ASSERT_EQ(Emu({"plug", kName}).exit, 0);
  ASSERT_TRUE(qxtest::Eventually([&] { return OpenKey(); }));
  EXPECT_EQ(key_.GetPinStatus(&maxTries, &left), qx::kOk);
  EXPECT_EQ(Field("verified"), "false");
  EXPECT_EQ(Field("authenticated"), "false");
  const ByteBuffer digestInfo(51, 0x30);
  uint8_t signature[300];
  uint32_t n = 0;
  EXPECT_EQ(key_.RsaComputeSignature(kRsaSignPrivate, digestInfo.data(), 51, signature, &n), qx::kScardSecurityViolation);

  // Pulled while the host polls a key that waits for its keypad: the wait ends with the failure.
  Status st = WithCustomer([&] { return key_.Verify(nullptr, 0, &left); }, "keypad-verify",
                           [&] { ASSERT_EQ(Emu({"unplug", kName}).exit, 0); });
  EXPECT_EQ(st, qx::kScardUnexpected);
  EXPECT_FALSE(hid_.IsOpen());
  EXPECT_EQ(key_.GetChallenge(8, signature), qx::kScardUnexpected);
}

}  // namespace
}  // namespace qxbus
