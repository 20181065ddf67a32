// The screen, the buttons, the factory reset and the in-process HID backend.
#include <gtest/gtest.h>

#include <random>

#include "emulator/emulated_device.h"
#include "emulator/screen_image.h"
#include "key_host.h"
#include "tests/support/key_path.h"

using namespace qxtest;
using qx::emu::Button;
using qx::emu::VirtualKey;

namespace {

// One text line of 16 cells (8 × 16 pixels each) in the host renderer's layout: block k holds the
// upper page of cell 2k, the upper of 2k+1, the lower of 2k, the lower of 2k+1; column bytes with
// the top pixel in bit 7. lit(x, y) gives the pixels of the line (x 0..127, y 0..15).
template <class Lit>
ByteBuffer LineBitmap(Lit lit) {
  ByteBuffer b(256, 0);
  for (int cell = 0; cell < 16; ++cell) {
    int block = cell / 2, odd = cell % 2;
    for (int col = 0; col < 8; ++col) {
      uint8_t upper = 0, lower = 0;
      for (int row = 0; row < 8; ++row) {
        if (lit(cell * 8 + col, row)) upper |= uint8_t(0x80 >> row);
        if (lit(cell * 8 + col, row + 8)) lower |= uint8_t(0x80 >> row);
      }
      b[block * 32 + odd * 8 + col] = upper;
      b[block * 32 + 16 + odd * 8 + col] = lower;
    }
  }
  return b;
}

ByteBuffer DisplayWrite(uint8_t page, uint8_t column, const ByteBuffer& bitmap, size_t from) {
  ByteBuffer cmd{0x80, 0x52, 0x00, 0x00, 0x83, 0x03, page, column};
  cmd.insert(cmd.end(), bitmap.begin() + long(from), bitmap.begin() + long(from) + 128);
  return cmd;
}

}  // namespace

TEST(EmulatorScreen, LineWrittenInTheRendererLayoutReadsBackAsItsPixels) {
  auto key = Fresh();
  std::mt19937 rng(7);
  std::vector<uint8_t> image(128 * 16);
  for (auto& p : image) p = rng() % 3 == 0;
  ByteBuffer bitmap = LineBitmap([&](int x, int y) { return image[y * 128 + x] != 0; });
  // Line 2 starts at page 4: left half at column 0, right half at column 64.
  ASSERT_EQ(Transmit(*key, DisplayWrite(4, 0, bitmap, 0)).sw, 0x9000);
  ASSERT_EQ(Transmit(*key, DisplayWrite(4, 64, bitmap, 128)).sw, 0x9000);
  std::vector<uint8_t> px = key->ScreenPixels();
  ASSERT_EQ(px.size(), 128u * 64u);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 128; ++x) {
      uint8_t want = (y >= 32 && y < 48) ? image[(y - 32) * 128 + x] : 0;
      ASSERT_EQ(px[y * 128 + x], want) << x << "," << y;
    }

  // The renderer's "1" in cell 0 of line 0: upper 00 08 08 1F 00.., lower 00 04 04 FC 04 04 00 00.
  ByteBuffer one(256, 0);
  ByteBuffer glyph = Hex("0008081F00000000" "0004 04FC04040000");
  std::copy(glyph.begin(), glyph.begin() + 8, one.begin());
  std::copy(glyph.begin() + 8, glyph.end(), one.begin() + 16);
  ASSERT_EQ(Transmit(*key, DisplayWrite(0, 0, one, 0)).sw, 0x9000);
  std::string art = qx::emu::ScreenText(key->ScreenPixels());
  auto row = [&](int y) { return art.substr(size_t(131 * (y + 1) + 1), 8); };  // framed lines of 131
  EXPECT_EQ(row(2), "........");
  EXPECT_EQ(row(3), "...#....");  // 0x1F: rows 3 to 7 of column 3
  EXPECT_EQ(row(4), ".###....");  // 0x08 in columns 1 and 2: row 4
  EXPECT_EQ(row(8), "...#....");
  EXPECT_EQ(row(13), ".#####..");

  // Out of the screen, and the clear command.
  EXPECT_EQ(Transmit(*key, DisplayWrite(7, 0, bitmap, 0)).sw, 0x6A86);
  EXPECT_EQ(Transmit(*key, DisplayWrite(0, 65, bitmap, 0)).sw, 0x6A86);
  ASSERT_EQ(Transmit(*key, Hex("80520000000000")).sw, 0x9000);
  px = key->ScreenPixels();
  EXPECT_EQ(std::count(px.begin(), px.end(), 1), 0);
}

TEST(EmulatorScreen, PngHasTheScaledSizeAndDecompresses) {
  std::vector<uint8_t> px(128 * 64, 0);
  px[0] = 1;
  std::vector<uint8_t> png = qx::emu::ScreenPng(px, 4);
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(ByteBuffer(png.begin(), png.begin() + 8), Hex("89504E470D0A1A0A"));
  uint32_t w = uint32_t(png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19]);
  uint32_t h = uint32_t(png[20] << 24 | png[21] << 16 | png[22] << 8 | png[23]);
  EXPECT_EQ(w, 128u * 4 + 16);
  EXPECT_EQ(h, 64u * 4 + 16);
  uint32_t idatLen = uint32_t(png[33] << 24 | png[34] << 16 | png[35] << 8 | png[36]);
  ASSERT_EQ(std::string(png.begin() + 37, png.begin() + 41), "IDAT");
  // zlib header, then stored deflate blocks: final flag, LEN, ~LEN, the bytes.
  ByteBuffer z(png.begin() + 41, png.begin() + 41 + idatLen);
  ASSERT_EQ(z[0], 0x78);
  ByteBuffer raw;
  size_t pos = 2;
  bool last = false;
  while (!last) {
    ASSERT_LE(pos + 5, z.size());
    last = z[pos] & 1;
    size_t n = z[pos + 1] | size_t(z[pos + 2]) << 8;
    ASSERT_EQ(n ^ 0xFFFF, size_t(z[pos + 3] | z[pos + 4] << 8));
    raw.insert(raw.end(), z.begin() + long(pos + 5), z.begin() + long(pos + 5 + n));
    pos += 5 + n;
  }
  ASSERT_EQ(raw.size(), size_t(w + 1) * h);
  EXPECT_EQ(pos + 4, z.size());  // the Adler-32 closes the stream
  // The lit pixel at (0,0) is dark, its neighbour light.
  EXPECT_LT(raw[(8) * (w + 1) + 1 + 8], raw[(8) * (w + 1) + 1 + 12]);
}

TEST(EmulatorButtons, ArmedButtonsAreReportedOnceWithTheirCodes) {
  struct Case {
    uint32_t flags;   // first flag word of the key record
    Button pressed;
    bool accepted;
    uint8_t code;
  } cases[] = {
      {0x02, Button::kConfirm, true, 0x0D},
      {0x01, Button::kCancel, true, 0x1B},
      {0x10, Button::kUp, true, '.'},
      {0x20, Button::kDown, true, '#'},
      {0x03, Button::kDown, false, 0},
      {0x33, Button::kUp, true, '.'},
  };
  for (const Case& c : cases) {
    auto key = Fresh();
    std::string error;
    EXPECT_FALSE(key->Press(c.pressed, error));  // nothing armed yet
    // mode 4, size 1, bitmap (bits 0-9 = flag bits 0-9, bit 66 set), FF, no algorithm
    ByteBuffer bitmap(10, 0);
    for (int k = 0; k < 10; ++k)
      if (c.flags & (1u << k)) bitmap[k / 8] |= uint8_t(0x80 >> (k % 8));
    bitmap[8] |= 0x20;
    ByteBuffer record = Cat(Cat(Hex("0401"), bitmap), Hex("FF00"));
    ASSERT_EQ(Transmit(*key, Cat(ByteBuffer{0x80, 0x6E, 0x01, 0x00, uint8_t(record.size())}, record)).sw, 0x9000);
    EXPECT_EQ(Transmit(*key, Hex("806E020000")).data, Hex("00"));
    EXPECT_EQ(key->Press(c.pressed, error), c.accepted) << c.flags;
    EXPECT_EQ(Transmit(*key, Hex("806E020000")).data, ByteBuffer{c.code}) << c.flags;
    EXPECT_EQ(Transmit(*key, Hex("806E020000")).data, Hex("00")) << c.flags;
  }
  auto key = Fresh();
  EXPECT_EQ(Transmit(*key, Hex("806E0100 0E 0401 00000000000000002000 EE00")).sw, 0x6A80);
  EXPECT_EQ(Transmit(*key, Hex("806E050000")).sw, 0x6A86);
}

TEST(EmulatorButtons, EndOfTransactionDisplayDisarmsAndClears) {
  auto key = Fresh();
  ByteBuffer record = Hex("0401 40000000000000002000 FF00");
  ASSERT_EQ(Transmit(*key, Cat(Hex("806E01000E"), record)).sw, 0x9000);
  ASSERT_EQ(Transmit(*key, DisplayWrite(0, 0, ByteBuffer(256, 0xFF), 0)).sw, 0x9000);
  ASSERT_EQ(Transmit(*key, Hex("80520000010400")).sw, 0x9000);
  std::string error;
  EXPECT_FALSE(key->Press(Button::kConfirm, error));
  auto px = key->ScreenPixels();
  EXPECT_EQ(std::count(px.begin(), px.end(), 1), 0);
}

TEST(EmulatorFactoryReset, NeedsAuthenticationAndRestoresTheFactoryKey) {
  TempDir dir;
  std::string error;
  qx::emu::CreateOptions o;
  o.label = "Carol";
  o.pin = "24682468";
  o.withCerts = true;
  ASSERT_TRUE(VirtualKey::Create(dir.File("carol.key"), o, Settings(), error)) << error;
  auto key = VirtualKey::Load(dir.File("carol.key"), Settings(), error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(Transmit(*key, Verify("00000000")).sw, 0x63C5);
  EXPECT_EQ(Transmit(*key, Hex("80EE000000")).sw, 0x6982);
  ASSERT_EQ(Authenticate(*key), 0x9000);
  ASSERT_EQ(Transmit(*key, Hex("80EE000000")).sw, 0x9000);

  key = VirtualKey::Load(dir.File("carol.key"), Settings(), error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(Transmit(*key, Hex("8021000100")).data, Hex("0606"));
  ASSERT_EQ(Transmit(*key, Select(0x5003)).sw, 0x9000);
  EXPECT_EQ(Transmit(*key, ReadBinary(0, 1)).data, Hex("00"));
  ASSERT_EQ(Transmit(*key, Select(0x5004)).sw, 0x9000);
  EXPECT_EQ(Transmit(*key, ReadBinary(0, 64)).data, ByteBuffer(64, 0));
  for (uint16_t dir : {0x5032, 0x5033}) {
    ASSERT_EQ(Transmit(*key, Select(dir)).sw, 0x9000);
    for (uint8_t r = 1; r <= 4; ++r) EXPECT_EQ(Transmit(*key, ByteBuffer{0, 0xB2, r, 0, 12}).data[0], 0) << dir;
  }
  EXPECT_EQ(Transmit(*key, Hex("80D8520000")).sw, 0x6A88);
  EXPECT_EQ(Transmit(*key, Verify("24682468")).sw, 0x63C5);
  EXPECT_EQ(Transmit(*key, Verify(Settings().factoryPin)).sw, 0x9000);
}

TEST(EmulatorBackend, ServesKeysByPathAndFailsOncePulled) {
  qx::emu::EmulatedBackend backend;
  std::shared_ptr<VirtualKey> key = Fresh("desk1");
  backend.Plug(key);
  std::vector<qx::hid::DeviceInfo> found;
  ASSERT_TRUE(backend.Enumerate(found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, qx::testing::KeyPath("desk1"));
  EXPECT_EQ(found[0].vendor, 0x0925);
  EXPECT_EQ(found[0].product, 0x1234);
  std::string upper = found[0].path;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto dev = backend.Open(upper);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->FeatureReportLength(), key->ReportLength());
  EXPECT_FALSE(backend.Open(qx::testing::KeyPath("other")));

  ByteBuffer report(dev->FeatureReportLength(), 0);
  report[0] = 3;
  report[2] = 0x0C;
  report[4] = report[6] = 8;
  const uint8_t frame[] = {0xA1, 0x00, 0x05, 0x80, 0x84, 0x00, 0x00, 0x08};
  std::memcpy(report.data() + 8, frame, sizeof frame);
  ASSERT_TRUE(dev->SetFeature(report.data(), report.size()));
  ByteBuffer answer(report.size(), 0);
  answer[0] = 3;
  ASSERT_TRUE(dev->GetFeature(answer.data(), answer.size()));
  EXPECT_EQ(answer[0], 0);
  EXPECT_EQ(answer[1], 14);  // tag, length, 8 bytes, status word, trailing byte

  ASSERT_TRUE(backend.Unplug("desk1"));
  EXPECT_FALSE(dev->SetFeature(report.data(), report.size()));
  EXPECT_FALSE(dev->GetFeature(answer.data(), answer.size()));
  found.clear();
  backend.Enumerate(found);
  EXPECT_TRUE(found.empty());
  EXPECT_NE(key->StatusJson().find("\"authenticated\":false"), std::string::npos);
}
