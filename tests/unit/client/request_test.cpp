#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "broker/request_header.h"
#include "client/request.h"

namespace {

using namespace qx;

TEST(ClientRequest, HeaderCarriesCodeKeyIdAndBodyAtTheirOffsets) {
  rec::ContainerKey body{};
  std::strcpy(body.name, "MyContainer");
  body.keySpec = 2;
  client::Request r(rec::kReadCertificate, body);
  ASSERT_TRUE(r.SetKeyId("HID\\VID_0925&PID_1234\\EMU&A"));
  const auto& b = r.bytes();
  ASSERT_EQ(b.size(), rec::kMinRequest<rec::ContainerKey>);
  EXPECT_EQ(b[0], 0x0C);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 276), "HID\\VID_0925&PID_1234\\EMU&A");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 540), "MyContainer");
  EXPECT_EQ(b[540 + 260], 2);
  EXPECT_FALSE(r.SetKeyId(std::string(260, 'k')));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 276), "HID\\VID_0925&PID_1234\\EMU&A");
}

TEST(ClientRequest, KeyIdShapeIsWhatTheDispatcherTurnsIntoAKeysDevicePath) {
  const std::string longest = "hid\\vid_0925&pid_1234\\" + std::string(194, 'i');
  struct Case {
    std::string keyId;
    bool isKeyId;
  } cases[] = {
      {"hid\\vid_0925&pid_1234\\emu&k1", true},
      {"HID\\VID_0925&PID_1234\\EMU&K1", true},  // key ids come back upper-cased
      {"hid\\vid_0925&pid_1234\\0003:0925:1234.0004", true},
      {longest, true},
      {longest + "i", false},  // its device path would not fit the 260-byte field
      {"abc", false},
      {"", false},
      {"hid\\vid_0925&pid_1234\\", false},
      {"hid\\vid_0925&pid_1234\\a\\b", false},
      {"hid\\vid_0925&pid_1234\\a#b", false},
      {"hid\\vid_0925&pid_1234\\a/b", false},
      {"hid\\vid_1111&pid_1234\\emu&k1", false},
      {"usb\\vid_0925&pid_1234\\emu&k1", false},
      {"\\\\?\\hid#vid_0925&pid_1234#emu&k1#{4d1e55b2-f16f-11cf-88cb-001111000030}", false},  // a device path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyId);
    EXPECT_EQ(client::IsKeyId(c.keyId), c.isKeyId);
    if (!c.isKeyId) continue;
    std::string back;
    ASSERT_TRUE(DevicePathToKeyId(KeyIdToDevicePath(c.keyId), back));
    EXPECT_EQ(back, c.keyId);
  }
}

TEST(ClientRequest, ReplyClassCarriesTheSessionWhereTheManagerReadsIt) {
  for (int32_t session : {0, 1234, -5678, INT32_MAX, INT32_MIN}) {
    std::string cls = client::ReplyClassName(session, "777_1");
    ASSERT_LT(cls.size(), 260u);
    char field[260] = {};
    std::memcpy(field, cls.data(), cls.size());
    EXPECT_EQ(ParseSessionNumber(field + 17, sizeof field - 17), session) << cls;
    EXPECT_EQ(cls.substr(0, 17), "QXUKEY_CLIENT_WND");
  }
  EXPECT_NE(client::ReplyClassName(1, "a"), client::ReplyClassName(1, "b"));
}

TEST(ClientAnswer, StatusAndBodyOnlyFromAnAnswerRecord) {
  client::Answer a;
  a.dispatchResult = rec::kDispatchNoKey;
  a.raw.assign(3000, 0);
  EXPECT_FALSE(a.HasRecord());
  EXPECT_EQ(a.status(), kRefused);

  a.dispatchResult = rec::kDispatchRan;
  a.raw.assign(544 + sizeof(rec::TriesLeft), 0);
  const uint32_t status = 0x8010002A, tries = 3;
  std::memcpy(a.raw.data() + 540, &status, 4);
  std::memcpy(a.raw.data() + 544, &tries, 4);
  EXPECT_EQ(a.status(), 0x8010002Au);
  rec::TriesLeft t{};
  ASSERT_TRUE(a.GetBody(t));
  EXPECT_EQ(t.tries, 3u);
  rec::RsaResult tooBig;
  EXPECT_FALSE(a.GetBody(tooBig));
}

}  // namespace
