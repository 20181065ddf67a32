#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "broker/request_header.h"
#include "client/request.h"
#include "records/requester_note.h"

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

// The note the manager reads back from a request whose code's body ends at bodyEnd.
std::string NoteOf(const client::Request& r, size_t bodyEnd) {
  std::string note = "(none)";
  rec::ReadRequesterNote(r.bytes().data(), r.bytes().size(), bodyEnd, note);
  return note;
}

TEST(ClientRequest, RequesterNoteTravelsAfterTheBodyAndIsReadBackAsSent) {
  const size_t bodyEnd = rec::kMinRequest<rec::PinBlock>;
  const struct {
    const char* what;
    std::string text;
    bool taken;
  } cases[] = {
      {"a site and a browser", "bank.example.cn in Chromium", true},
      {"Chinese", "网上银行 bank.example.cn（Firefox）", true},
      {"the longest", std::string(rec::kRequesterNoteMax, 'n'), true},
      {"four-byte characters", "\xF0\x9F\x94\x91 key", true},
      {"one byte too long", std::string(rec::kRequesterNoteMax + 1, 'n'), false},
      {"a lone continuation byte", "bank\x80", false},
      {"an overlong slash", "\xC0\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut in a character", "bank \xE4\xB8", false},
      {"a NUL", std::string("bank\0evil", 9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client::Request r(rec::kVerifyPin, rec::PinBlock{});
    ASSERT_TRUE(r.SetRequesterNote("earlier"));
    const std::vector<uint8_t> before = r.bytes();
    EXPECT_EQ(r.SetRequesterNote(c.text), c.taken);
    if (!c.taken) {
      EXPECT_EQ(r.bytes(), before);
      continue;
    }
    EXPECT_EQ(r.bytes().size(), bodyEnd + 8 + c.text.size());
    EXPECT_EQ(std::memcmp(r.bytes().data() + bodyEnd, "QXRN\x01\x00", 6), 0);
    EXPECT_EQ(NoteOf(r, bodyEnd), c.text);
  }

  // An empty note takes it away; the body stays where it was.
  client::Request r(rec::kVerifyPin, rec::PinBlock{});
  ASSERT_TRUE(r.SetRequesterNote("note"));
  ASSERT_TRUE(r.SetRequesterNote(""));
  EXPECT_EQ(r.bytes().size(), bodyEnd);
  EXPECT_EQ(NoteOf(r, bodyEnd), "(none)");
}

TEST(ClientRequest, RequesterNoteStaysLastWhenTheBodyGrowsAndNeverMakesARecordTooLong) {
  client::Request r(rec::kShowTransaction);
  ASSERT_TRUE(r.SetRequesterNote("bank.example.cn"));
  rec::TransactionText body{};
  body.length = 7;
  r.Append(&body, sizeof body);
  ASSERT_EQ(r.bytes().size(), rec::kMinRequest<rec::TransactionText> + 8 + 15);
  EXPECT_EQ(NoteOf(r, rec::kMinRequest<rec::TransactionText>), "bank.example.cn");

  // A certificate fills the record: a note would make it longer than the manager takes.
  client::Request cert(rec::kWriteCertificate, rec::CertificateData{});
  const std::vector<uint8_t> before = cert.bytes();
  EXPECT_FALSE(cert.SetRequesterNote(std::string(rec::kRequesterNoteMax, 'n')));
  EXPECT_EQ(cert.bytes(), before);
  EXPECT_LE(rec::kMinRequest<rec::CertificateData> + 8 + 184, rec::kMaxRequest);
  EXPECT_TRUE(cert.SetRequesterNote(std::string(184, 'n')));
}

TEST(ClientRequest, RequesterNoteIsReadOnlyWhereAndAsTheBlockSays) {
  const size_t bodyEnd = rec::kMinRequest<rec::PinBlock>;
  client::Request sent(rec::kVerifyPin, rec::PinBlock{});
  ASSERT_TRUE(sent.SetRequesterNote("bank"));
  const std::vector<uint8_t> good = sent.bytes();
  const struct {
    const char* what;
    size_t at;
    uint8_t value;
    size_t keep;  // bytes of the record kept
  } cases[] = {
      {"another tag", bodyEnd, 'X', good.size()},
      {"another version", bodyEnd + 4, 2, good.size()},
      {"a length beyond the record", bodyEnd + 6, 5, good.size()},
      {"a length beyond the bound", bodyEnd + 7, 1, good.size()},
      {"a text that is not UTF-8", bodyEnd + 8, 0xFF, good.size()},
      {"a record cut in the head", 0, 0, bodyEnd + 7},
      {"a record cut in the text", 0, 0, good.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.keep));
    if (c.at != 0) bytes[c.at] = c.value;
    std::string note = "(none)";
    EXPECT_FALSE(rec::ReadRequesterNote(bytes.data(), bytes.size(), bodyEnd, note));
    EXPECT_EQ(note, "(none)");
  }
  std::string note;
  EXPECT_TRUE(rec::ReadRequesterNote(good.data(), good.size(), bodyEnd, note));
  EXPECT_EQ(note, "bank");
  // Looked for after another body size, the same bytes are no note.
  EXPECT_FALSE(rec::ReadRequesterNote(good.data(), good.size(), bodyEnd - 4, note));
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
