/*
 * Tests WireTrace, which turns each report of a host–key exchange into one trace line. It shows
 * commands it treats as public, and their answers, in full. For other commands it withholds
 * everything past the frame and command headers, as the PIN, secure messaging, decipher and sign
 * cases show. It also collapses repeated busy reports. FrameReports, Answer and Busy build reports
 * in the layout these tests assume. Exchange passes one command and its answer through a single
 * WireTrace, whose state carries the verdict from a command over to its answer.
 */
#include "platform/hid_wire_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"

namespace {

constexpr size_t kR = 65;          // the key's report length
// Each outgoing report carries 56 frame bytes from offset 8.
constexpr size_t kC = kR - 9;      // payload of one report

using Report = std::vector<uint8_t>;

// The reports a frame of command bytes is cut into, as the host writes them.
std::vector<Report> FrameReports(const qx::ByteBuffer& command) {
  // The frame is tag A1, a two-byte big-endian command length, then the command; a 7-byte command
  // makes a 10-byte frame that fits in one report.
  qx::ByteBuffer frame = {0xA1, static_cast<uint8_t>(command.size() >> 8), static_cast<uint8_t>(command.size())};
  frame.insert(frame.end(), command.begin(), command.end());
  std::vector<Report> out;
  for (size_t sent = 0; sent < frame.size();) {
    size_t left = frame.size() - sent, n = left > kC ? kC : left;
    Report r(kR, 0);
    r[0] = 3;
    // The more-flag is 1 while later reports follow. Bytes 3–4 give the bytes still left, counting
    // this report, and bytes 5–6 give this report's share.
    r[1] = left > kC ? 1 : 0;
    r[2] = 0x0C;
    r[3] = static_cast<uint8_t>(left >> 8);
    r[4] = static_cast<uint8_t>(left);
    r[5] = static_cast<uint8_t>(n >> 8);
    r[6] = static_cast<uint8_t>(n);
    std::copy(frame.begin() + sent, frame.begin() + sent + n, r.begin() + 8);
    out.push_back(r);
    sent += n;
  }
  return out;
}

// An answer report carries a more-flag in byte 0, the payload length in byte 1 and the payload
// from byte 8.
Report Answer(const qx::ByteBuffer& payload, bool last = true) {
  Report r(kR, 0);
  r[0] = last ? 0 : 1;
  r[1] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), r.begin() + 8);
  return r;
}

// A busy report is a more-flag of 1 with 0xFF in byte 2.
Report Busy() {
  Report r(kR, 0);
  r[0] = 1;
  r[2] = 0xFF;
  return r;
}

qx::ByteBuffer Hex(const std::string& h) {
  qx::ByteBuffer b;
  EXPECT_TRUE(qx::FromHex(h, b)) << h;
  return b;
}

// Every trace line of one exchange, joined.
std::string Exchange(qx::hid::WireTrace& t, const qx::ByteBuffer& command, const std::vector<Report>& answer) {
  std::string all;
  for (const Report& r : FrameReports(command)) all += t.Line(true, r.data(), r.size()) + "\n";
  for (const Report& r : answer) all += t.Line(false, r.data(), r.size()) + "\n";
  return all;
}

TEST(WireTrace, ShowsPublicCommandsAndTheirAnswersWhole) {
  qx::hid::WireTrace t;
  std::string lines = Exchange(t, Hex("00A40000023F00"), {Answer(Hex("00000590000000"))});
  // The command line is the 8 header bytes (id 3, no more, 0C, 10 left, 10 here, a zero), a space,
  // then the 10 frame bytes, 46 zero bytes and the last byte. The answer line is its header, a
  // space, 7 payload bytes and 50 zero bytes.
  EXPECT_EQ(lines,
            "03000C000A000A00 A1000700A40000023F00" + std::string((kC - 10) * 2, '0') + "00\n"
            "0007000000000000 00000590000000" + std::string((kR - 15) * 2, '0') + "\n");
}

// The PIN travels in the clear in VERIFY; secrets travel encrypted under secure messaging, and what a
// decipher answers is the customer's. None of it may reach a trace.
TEST(WireTrace, WithholdsEverythingBeyondTheHeadersOfOtherCommands) {
  const std::string pinHex = "3234363831333537";  // "24681357"
  struct Case {
    const char* what;
    std::string command;
    std::string secret;
  } cases[] = {
      {"PIN verification", "0020010108" + pinHex, pinHex},
      {"secure messaging, even of a read", "84B000000C1122334455667788AABBCCDD", "1122334455667788AABBCCDD"},
      {"RSA decipher", "807A000006DEADBEEFCAFE", "DEADBEEFCAFE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::hid::WireTrace t;
    qx::ByteBuffer command = Hex(c.command);
    // A busy report comes first, then an answer that echoes the PIN bytes; neither the command's
    // secret nor the answer's data may appear.
    std::string lines = Exchange(t, command, {Busy(), Answer(Hex("000008" + pinHex + "9000"))});
    EXPECT_EQ(lines.find(c.secret), std::string::npos) << lines;
    EXPECT_EQ(lines.find(pinHex), std::string::npos) << lines;
    // The frame's tag, length and the command header stay readable.
    EXPECT_NE(lines.find(qx::ToHex(command.data(), 4)), std::string::npos) << lines;
  }
}

// The 5-byte header plus 128 data bytes and the 3-byte frame prefix make 136 bytes, sent in three
// reports. The answer spans two reports, and withholding lasts until the one whose more-flag is 0.
TEST(WireTrace, AFrameOfSeveralReportsKeepsItsVerdictToTheEndOfItsAnswer) {
  qx::hid::WireTrace t;
  qx::ByteBuffer sign = Hex("802A9E9A80");
  sign.resize(sign.size() + 0x80, 0x5A);
  std::string lines = Exchange(t, sign, {Answer(Hex("5A5A5A5A"), false), Answer(Hex("5A5A9000"))});
  EXPECT_EQ(lines.find("5A5A"), std::string::npos) << lines;
  // The next public command is shown again.
  lines = Exchange(t, Hex("80F60004"), {Answer(Hex("0000104B455931"))});
  EXPECT_NE(lines.find("4B455931"), std::string::npos) << lines;
}

// The first busy report gives a line and the repeats give empty strings until a real answer. A new
// command starts the count over, so the next busy report is shown again.
TEST(WireTrace, ABusyKeyIsShownOnceUntilItAnswers) {
  qx::hid::WireTrace t;
  for (const Report& r : FrameReports(Hex("00A40000023F00"))) t.Line(true, r.data(), r.size());
  Report busy = Busy(), done = Answer(Hex("0000039000"));
  EXPECT_FALSE(t.Line(false, busy.data(), busy.size()).empty());
  EXPECT_TRUE(t.Line(false, busy.data(), busy.size()).empty());
  EXPECT_TRUE(t.Line(false, busy.data(), busy.size()).empty());
  EXPECT_FALSE(t.Line(false, done.data(), done.size()).empty());
  for (const Report& r : FrameReports(Hex("00A40000023F00"))) t.Line(true, r.data(), r.size());
  EXPECT_FALSE(t.Line(false, busy.data(), busy.size()).empty());
}

}  // namespace
