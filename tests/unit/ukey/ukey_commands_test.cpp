/*
 * Checks that CUKey builds the expected command bytes and handles each kind of answer, using a
 * scripted fake key. Each test builds a table of Case entries: the steps the key expects (command,
 * answer, status word, settle delay), a call on CUKey, the Status it should return and a check on
 * the output. Run hands each case's steps to the fixture's Script, makes the call with a fresh Out
 * whose fields hold marker values, has ExpectScriptFollowed compare what was sent, and then runs
 * the check. The markers let many checks show that answers that are too long, too short or refused
 * leave the caller's buffer unwritten. The last test drives a failed transport and an unbound
 * CUKey directly, without a script.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/ukey/key_steps.h"
#include "tests/unit/ukey/ukey_fixture.h"

using qx::ByteBuffer;
using qx::Status;
using qx::testing::Hex;
using qx::testing::Pattern;
using qx::testing::Step;
using qx::testing::ContainerLookup;

namespace {

// Out::len starts at this value, so a check can tell a length that was never written from one set
// to 0. "read binary answered with more than asked" expects 0, while "read binary refused" expects
// this value.
constexpr uint32_t kUntouchedLen = 0xDEADBEEF;

// Output slots handed to each call. Every buffer byte, b0 and b1 start as 0xEE, and sw starts as
// 0, so checks can see which of them a method wrote.
struct Out {
  uint8_t buf[1200];
  uint32_t len = kUntouchedLen;
  uint8_t b0 = 0xEE, b1 = 0xEE;
  uint16_t sw = 0;
  Out() { std::memset(buf, 0xEE, sizeof buf); }
  // Copies the first n bytes so they can be compared with an expected ByteBuffer.
  ByteBuffer First(size_t n) const { return ByteBuffer(buf, buf + n); }
  // True only if all 1200 bytes still hold 0xEE, so a write of the byte 0xEE itself would not be
  // seen.
  bool Untouched() const {
    for (uint8_t b : buf)
      if (b != 0xEE) return false;
    return true;
  }
};

// One scripted exchange and its expectation. name goes into SCOPED_TRACE so failures name the
// case, and check defaults to doing nothing for calls whose status is all that matters.
struct Case {
  std::string name;
  std::vector<Step> steps;
  std::function<Status(CUKey&, Out&)> call;
  Status status;
  std::function<void(const Out&)> check = [](const Out&) {};
};

// kIds shows up as the bytes 01020304 in the key pair commands, and kKeyId as 3F 11 in the
// security commands that follow the header.
const uint8_t kIds[4] = {0x01, 0x02, 0x03, 0x04};
const uint8_t kKeyId[2] = {0x3F, 0x11};

// Hex text of a buffer, so its bytes can be spliced into a Hex(...) command string.
std::string H(const ByteBuffer& b) { return qx::ToHex(b); }

class UKeyCommands : public qx::testing::UKeyFixture {
 protected:
  // All cases share the fixture's ukey_ and fake key. Script must come before the call so the new
  // steps are in place and the count of earlier commands is recorded. ExpectScriptFollowed comes
  // after the call, and the check runs last so it sees the final Out.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Script(c.steps);
      Out out;
      EXPECT_EQ(c.call(ukey_, out), c.status);
      ExpectScriptFollowed();
      c.check(out);
    }
  }
};

// Settle delays matter too: the select cases expect 2, and the other cases here expect the default
// of 20.
TEST_F(UKeyCommands, FileCommandsSendTheirBytesAndDeliverOnlyWhatFits) {
  const ByteBuffer three = Hex("A1B2C3"), twelve = Pattern(12);
  // The expected headers show SelectFile sending P1 00 for 3F00 and 5000, and P1 02 for 5031 and
  // 3F01. A 6A82 answer becomes kScardFileNotFound, and a 6700 answer to UpdateRecord becomes
  // kScardInvalidValue.
  Run({
      {"select master file", {{Hex("00A40000023F00"), {}, 0x9000, 2}}, [](CUKey& k, Out&) { return k.SelectFile(0x3F00); }, 0},
      {"select application", {{Hex("00A4000002 5000"), {}, 0x9000, 2}}, [](CUKey& k, Out&) { return k.SelectFile(0x5000); }, 0},
      {"select directory index", {{Hex("00A4020002 5031"), {}, 0x9000, 2}}, [](CUKey& k, Out&) { return k.SelectFile(0x5031); }, 0},
      {"select a missing file", {{Hex("00A4020002 3F01"), {}, 0x6A82, 2}}, [](CUKey& k, Out&) { return k.SelectFile(0x3F01); },
       qx::kScardFileNotFound},
      {"read binary", {{Hex("00B0010203"), three}},
       [](CUKey& k, Out& o) { return k.ReadBinary(0x0102, 3, o.buf, &o.len); }, 0,
       [&](const Out& o) {
         // The three answered bytes fill exactly buf[0..2] and buf[3] keeps its marker, so nothing
         // past the answer is written.
         EXPECT_EQ(o.First(3), three);
         EXPECT_EQ(o.len, 3u);
         EXPECT_EQ(o.buf[3], 0xEE);
       }},
      {"read binary answered with more than asked", {{Hex("00B0000903"), Hex("01020304")}},
       [](CUKey& k, Out& o) { return k.ReadBinary(9, 3, o.buf, &o.len); }, 0,
       [](const Out& o) {
         // A four-byte answer to a three-byte read still returns success, but nothing is copied
         // and the length is reported as 0.
         EXPECT_TRUE(o.Untouched());
         EXPECT_EQ(o.len, 0u);
       }},
      {"read binary refused", {{Hex("00B0000010"), Hex("0102"), 0x6982}},
       [](CUKey& k, Out& o) { return k.ReadBinary(0, 16, o.buf, &o.len); }, qx::kScardSecurityViolation,
       [](const Out& o) {
         // With 6982 the call returns a security violation and leaves both buffer and length
         // alone, although the answer carried two bytes.
         EXPECT_TRUE(o.Untouched());
         EXPECT_EQ(o.len, kUntouchedLen);
       }},
      {"update binary", {{Hex("00D6001004 DEADBEEF")}},
       [](CUKey& k, Out&) {
         // The four data bytes go after the header 00D6 0010 04, with the offset split into P1 and
         // P2.
         const uint8_t d[4] = {0xDE, 0xAD, 0xBE, 0xEF};
         return k.UpdateBinary(0x0010, d, 4);
       },
       0},
      {"read record", {{Hex("00B202000C"), twelve}},
       [](CUKey& k, Out& o) { return k.ReadRecord(2, 12, o.buf, &o.len); }, 0,
       [&](const Out& o) {
         // ReadRecord puts the record number in P1 and fixed 04 in P2, then the requested length.
         EXPECT_EQ(o.First(12), twelve);
         EXPECT_EQ(o.len, 12u);
       }},
      {"read record answered with more than asked", {{Hex("00B2010002"), three}},
       [](CUKey& k, Out& o) { return k.ReadRecord(1, 2, o.buf, &o.len); }, 0,
       [](const Out& o) { EXPECT_TRUE(o.Untouched()); }},
      {"update record with a wrong length", {{Hex("00DC010003 010203"), {}, 0x6700}},
       [](CUKey& k, Out&) {
         // The key answers 6700 here, which the call reports as kScardInvalidValue.
         const uint8_t d[3] = {1, 2, 3};
         return k.UpdateRecord(1, d, 3);
       },
       qx::kScardInvalidValue},
  });
}

// With a given PIN, Verify sends P1 01 and the PIN bytes. With a null PIN it sends only the four
// header bytes, with P1 00, and b0 stays untouched in both cases.
TEST_F(UKeyCommands, PinAndChallengeCommands) {
  // An eight-byte challenge seeded with 0x40, reused by the two successful challenge cases.
  const ByteBuffer challenge = Pattern(8, 0x40);
  // GetPinStatus takes the first answer byte into b0 and the second into b1. A one-byte answer
  // still returns success but delivers nothing.
  Run({
      {"verify a given PIN", {{Hex("0020010104 31323334")}},
       [](CUKey& k, Out& o) { return k.Verify(reinterpret_cast<const uint8_t*>("1234"), 4, &o.b0); }, 0,
       [](const Out& o) { EXPECT_EQ(o.b0, 0xEE); }},
      {"verify on the keypad sends four bytes only", {{Hex("00200001")}},
       [](CUKey& k, Out& o) { return k.Verify(nullptr, 0, &o.b0); }, 0},
      {"PIN status", {{Hex("8021000100"), Hex("0A03")}}, [](CUKey& k, Out& o) { return k.GetPinStatus(&o.b0, &o.b1); },
       0,
       [](const Out& o) {
         // The answer 0A03 splits as b0 = 0x0A and b1 = 0x03.
         EXPECT_EQ(o.b0, 0x0A);
         EXPECT_EQ(o.b1, 0x03);
       }},
      {"PIN status too short to deliver", {{Hex("8021000100"), Hex("0A")}},
       [](CUKey& k, Out& o) { return k.GetPinStatus(&o.b0, &o.b1); }, 0,
       [](const Out& o) { EXPECT_EQ(o.b0, 0xEE); }},
      {"challenge", {{Hex("8084000008"), challenge}}, [](CUKey& k, Out& o) { return k.GetChallenge(8, o.buf); }, 0,
       [&](const Out& o) {
         // Exactly the eight requested bytes are written, and buf[8] keeps its marker.
         EXPECT_EQ(o.First(8), challenge);
         EXPECT_EQ(o.buf[8], 0xEE);
       }},
      {"challenge longer than asked fills only the room asked for", {{Hex("8084000004"), challenge}},
       [](CUKey& k, Out& o) { return k.GetChallenge(4, o.buf); }, 0,
       [&](const Out& o) {
         // An eight-byte answer to a four-byte request still succeeds, and only the first four
         // bytes are copied. ReadBinary instead copies nothing when the answer is too long.
         EXPECT_EQ(o.First(4), ByteBuffer(challenge.begin(), challenge.begin() + 4));
         EXPECT_EQ(o.buf[4], 0xEE);
       }},
      {"challenge too short", {{Hex("8084000008"), Pattern(7)}}, [](CUKey& k, Out& o) { return k.GetChallenge(8, o.buf); },
       qx::kScardUnexpected, [](const Out& o) { EXPECT_TRUE(o.Untouched()); }},
      {"challenge without a buffer", {}, [](CUKey& k, Out&) { return k.GetChallenge(8, nullptr); },
       qx::kScardInvalidValue},
  });
}

// The expected commands show GenerateKeyPair sending kIds and then one size code: 512 as 01, 1024
// as 02 and 2048 as 03. The settle delays grow with size: 80, 100 and 200.
TEST_F(UKeyCommands, KeyPairCommandsAndTheirSizeCodes) {
  // A 140-byte public key. With the default room it is delivered whole, and with room 139 the call
  // fails without writing.
  const ByteBuffer pub = Pattern(140);
  Run({
      {"RSA 1024", {{Hex("0046000005 01020304 02"), {}, 0x9000, 100}},
       [](CUKey& k, Out&) { return k.GenerateKeyPair(kIds, 1024); }, 0},
      {"RSA 2048", {{Hex("0046000005 01020304 03"), {}, 0x9000, 200}},
       [](CUKey& k, Out&) { return k.GenerateKeyPair(kIds, 2048); }, 0},
      {"RSA 512", {{Hex("0046000005 01020304 01"), {}, 0x9000, 80}},
       [](CUKey& k, Out&) { return k.GenerateKeyPair(kIds, 512); }, 0},
      {"RSA public key", {{Hex("80D8001100"), pub}}, [](CUKey& k, Out& o) { return k.ReadRsaPublicKey(0x0011, o.buf, &o.len); },
       0,
       [&](const Out& o) {
         // ReadRsaPublicKey puts 0x0011 into P1 P2 and a zero Le, and delivers the whole answer.
         EXPECT_EQ(o.First(140), pub);
         EXPECT_EQ(o.len, 140u);
       }},
      {"RSA public key larger than the room given", {{Hex("80D8001100"), pub}},
       [](CUKey& k, Out& o) { return k.ReadRsaPublicKey(0x0011, o.buf, &o.len, 139); }, qx::kScardUnexpected,
       [](const Out& o) { EXPECT_TRUE(o.Untouched()); }},
      {"ECC key pair", {{Hex("8070000004 01020304")}}, [](CUKey& k, Out&) { return k.GenerateEccKeyPair(kIds); }, 0},
      {"ECC key write", {{Hex("0072010203 AABBCC")}},
       [](CUKey& k, Out&) {
         // The first two arguments become P1 and P2, giving 0072 01 02 03 followed by the data.
         const uint8_t d[3] = {0xAA, 0xBB, 0xCC};
         return k.WriteEccKey(0x01, 0x02, d, 3);
       },
       0},
      {"ECC public key", {{Hex("80D0001200"), Pattern(64)}},
       [](CUKey& k, Out& o) { return k.ReadEccPublicKey(0x0012, o.buf, &o.len); }, 0,
       [](const Out& o) {
         // ReadEccPublicKey uses instruction D0 with the same P1 P2 and Le layout as the RSA read,
         // and delivers all 64 bytes.
         EXPECT_EQ(o.First(64), Pattern(64));
         EXPECT_EQ(o.len, 64u);
       }},
  });
}

// Builds the expected commands for one chained RSA operation over n input bytes, split into blocks
// of at most 128. Each command is 802A with the given P1 P2, then Lc = chunk + 3, the key id 3F
// 11, a last-block flag (01 on the last block, else 00) and the chunk. For n = 300 the chunks are
// 128, 128 and 44, with Lc 0x83, 0x83 and 0x2F. The answers are 8, 8 and 16 bytes, 32 in all.
std::vector<Step> ChainSteps(const std::string& p1p2, size_t n, uint16_t lastSw = 0x9000) {
  ByteBuffer in = Pattern(n, 9);
  std::vector<Step> steps;
  size_t done = 0, blockNo = 0;
  while (true) {
    size_t rest = n - done;
    // A block is last once 128 or fewer bytes remain, so n = 128 is one block and n = 129 is 128 +
    // 1.
    bool last = rest <= 128;
    size_t chunk = last ? rest : 128;
    ByteBuffer cmd = Hex("802A" + p1p2);
    // chunk is at most 128, so chunk + 3 is at most 131 and fits the one-byte Lc.
    cmd.push_back(static_cast<uint8_t>(chunk + 3));
    cmd.push_back(0x3F);
    cmd.push_back(0x11);
    cmd.push_back(last ? 0x01 : 0x00);
    cmd.insert(cmd.end(), in.begin() + done, in.begin() + done + chunk);
    // Each block's answer is seeded 0x50 + block number, so the expected concatenation also checks
    // the order of blocks. Only the last block carries lastSw.
    steps.push_back({cmd, Pattern(last ? 16 : 8, static_cast<uint8_t>(0x50 + blockNo)),
                     static_cast<uint16_t>(last ? lastSw : 0x9000)});
    done += chunk;
    ++blockNo;
    if (last) break;
  }
  return steps;
}

// Each operation is run with 1, 128, 129, 256 and 300 bytes to cover one block, exactly one full
// block, and chaining.
TEST_F(UKeyCommands, SecurityOperationsChainInputsOver128Bytes) {
  using Op = Status (CUKey::*)(const uint8_t*, const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t);
  struct OpCase {
    const char* name;
    Op op;
    const char* p1p2;
  } ops[] = {{"encipher", &CUKey::RsaEncipher, "8680"},
             {"decipher", &CUKey::RsaDecipher, "8086"},
             {"sign", &CUKey::RsaComputeSignature, "9E9A"},
             {"verify", &CUKey::RsaVerifySignature, "00A8"}};
  std::vector<Case> cases;
  for (const OpCase& op : ops) {
    for (size_t n : {1u, 128u, 129u, 256u, 300u}) {
      std::vector<Step> steps = ChainSteps(op.p1p2, n);
      ByteBuffer expected;
      // The expected output is every block's answer concatenated in order, so an operation must
      // append each block's answer and not keep only the last.
      for (const Step& s : steps) expected.insert(expected.end(), s.answer.begin(), s.answer.end());
      cases.push_back({std::string(op.name) + " " + std::to_string(n), steps,
                       [op, n](CUKey& k, Out& o) {
                         ByteBuffer in = Pattern(n, 9);
                         // CUKey::kAnyLength is passed as the room, so these cases never fail on
                         // output size.
                         return (k.*op.op)(kKeyId, in.data(), static_cast<uint32_t>(n), o.buf, &o.len, CUKey::kAnyLength);
                       },
                       0, [expected](const Out& o) {
                         EXPECT_EQ(o.First(expected.size()), expected);
                         EXPECT_EQ(o.len, expected.size());
                       }});
    }
  }
  // The second of the three blocks is answered 6982 and the script is cut to two steps. A command
  // after the refused block would break ExpectScriptFollowed's count.
  std::vector<Step> failing = ChainSteps("9E9A", 300);
  failing[1].sw = 0x6982;
  failing.resize(2);
  cases.push_back({"a refused block ends the chain", failing,
                   [](CUKey& k, Out& o) {
                     ByteBuffer in = Pattern(300, 9);
                     return k.RsaComputeSignature(kKeyId, in.data(), 300, o.buf, &o.len);
                   },
                   qx::kScardSecurityViolation, [](const Out& o) { EXPECT_EQ(o.len, 8u); }});
  // Zero input and a null output both fail before any command is sent, since their steps are
  // empty.
  cases.push_back({"no input", {}, [](CUKey& k, Out& o) { return k.RsaEncipher(kKeyId, o.buf, 0, o.buf, &o.len); },
                   qx::kScardUnexpected});
  cases.push_back({"no output", {}, [](CUKey& k, Out& o) { return k.RsaDecipher(kKeyId, o.buf, 4, nullptr, &o.len); },
                   qx::kScardUnexpected});
  // 129 bytes give two blocks answering 8 + 16 = 24 bytes, more than the room of 20. Both commands
  // are still sent, yet the call fails and buf[20] stays untouched.
  cases.push_back({"answers beyond the room given", ChainSteps("8086", 129),
                   [](CUKey& k, Out& o) {
                     ByteBuffer in = Pattern(129, 9);
                     return k.RsaDecipher(kKeyId, in.data(), 129, o.buf, &o.len, 20);
                   },
                   qx::kScardUnexpected, [](const Out& o) { EXPECT_EQ(o.buf[20], 0xEE); }});
  Run(cases);
}

// The digest, signature and cipher pieces are seeded differently so that misplaced bytes show up
// in the comparisons.
TEST_F(UKeyCommands, EllipticCurveOperations) {
  const ByteBuffer digest = Pattern(32, 3);
  // The sign answer is a four-byte header followed by the 64-byte signature, and only the
  // signature is delivered.
  ByteBuffer signAnswer = Hex("00000040");
  ByteBuffer sig = Pattern(64, 0x21);
  signAnswer.insert(signAnswer.end(), sig.begin(), sig.end());
  // Encipher answer: 4 bytes, C1 (64), C3 (32), 4 bytes, C2 (n = 3).
  ByteBuffer encAnswer = Hex("01020304");
  ByteBuffer c1 = Pattern(64, 0x31), c3 = Pattern(32, 0x61), c2 = Hex("C2C2C2");
  encAnswer.insert(encAnswer.end(), c1.begin(), c1.end());
  encAnswer.insert(encAnswer.end(), c3.begin(), c3.end());
  for (uint8_t b : {0x05, 0x06, 0x07, 0x08}) encAnswer.push_back(b);
  encAnswer.insert(encAnswer.end(), c2.begin(), c2.end());
  // Expected cipher text is C1, C3 and C2 without the two four-byte fields: 64 + 32 + 3 = 99. This
  // is why room 99 succeeds and room 98 fails.
  ByteBuffer expectedCipher = c1;
  expectedCipher.insert(expectedCipher.end(), c3.begin(), c3.end());
  expectedCipher.insert(expectedCipher.end(), c2.begin(), c2.end());
  // Decipher input: C1, C3, C2 (4 bytes); command: ids, 00 00 01 00, C1, C3, len(C2), C2.
  ByteBuffer cipherIn = c1;
  cipherIn.insert(cipherIn.end(), c3.begin(), c3.end());
  for (uint8_t b : {0xD1, 0xD2, 0xD3, 0xD4}) cipherIn.push_back(b);
  // Lc 0x6E = 110 = 2 (key id) + 4 + 64 + 32 + 4 (length of C2) + 4 (C2). The input is 64 + 32 + 4
  // = 100 bytes, so 95 bytes cannot hold C1 and C3.
  ByteBuffer decCommand = Hex("807A00006E 3F11 00000100");
  decCommand.insert(decCommand.end(), c1.begin(), c1.end());
  decCommand.insert(decCommand.end(), c3.begin(), c3.end());
  for (uint8_t b : {0x00, 0x00, 0x00, 0x04, 0xD1, 0xD2, 0xD3, 0xD4}) decCommand.push_back(b);
  ByteBuffer sym1 = Pattern(16, 0x71), sym2 = Pattern(16, 0x81);
  // The header ends in 00 and then a two-byte length 0x0025 = 37 = 2 (the bytes 01 02 from the
  // first two arguments) + 1 + 16 + 2 + 16. One length byte precedes sym1 and two length bytes
  // precede sym2.
  ByteBuffer symCommand = Hex("8002000000 0025 0102 10");
  symCommand.insert(symCommand.end(), sym1.begin(), sym1.end());
  for (uint8_t b : {0x00, 0x10}) symCommand.push_back(b);
  symCommand.insert(symCommand.end(), sym2.begin(), sym2.end());

  // For verify, 9000 sets b0 to 1, and 6582 is still a successful call with b0 = 0. 6A80 is
  // returned as an error status with b0 left at its marker. The sign command's Lc 0x23 = 35 is 2 +
  // 1 + 32.
  Run({
      {"sign", {{Hex("0074000023 3F1100" + H(digest)), signAnswer}},
       [&](CUKey& k, Out& o) { return k.EccComputeSignature(kKeyId, digest.data(), 32, o.buf, &o.len); }, 0,
       [&](const Out& o) {
         // The signature is delivered without its four-byte header.
         EXPECT_EQ(o.First(64), sig);
         EXPECT_EQ(o.len, 64u);
       }},
      {"sign answered with four bytes only", {{Hex("0074000023 3F1100" + H(digest)), Hex("00000000")}},
       [&](CUKey& k, Out& o) { return k.EccComputeSignature(kKeyId, digest.data(), 32, o.buf, &o.len); }, 0,
       [](const Out& o) {
         // A header-only answer still returns success, but neither buffer nor length is written.
         EXPECT_TRUE(o.Untouched());
         EXPECT_EQ(o.len, kUntouchedLen);
       }},
      {"verify, good", {{Hex("0076000022 3F11" + H(digest))}},
       [&](CUKey& k, Out& o) { return k.EccVerifySignature(kKeyId, digest.data(), 32, &o.b0); }, 0,
       [](const Out& o) { EXPECT_EQ(o.b0, 1); }},
      {"verify, bad signature", {{Hex("0076000022 3F11" + H(digest)), {}, 0x6582}},
       [&](CUKey& k, Out& o) { return k.EccVerifySignature(kKeyId, digest.data(), 32, &o.b0); }, 0,
       [](const Out& o) { EXPECT_EQ(o.b0, 0); }},
      {"verify, refused", {{Hex("0076000022 3F11" + H(digest)), {}, 0x6A80}},
       [&](CUKey& k, Out& o) { return k.EccVerifySignature(kKeyId, digest.data(), 32, &o.b0); }, 0x80340008,
       [](const Out& o) { EXPECT_EQ(o.b0, 0xEE); }},
      {"encipher", {{Hex("8078000009 3F11 00000003 C0FFEE"), encAnswer}},
       [](CUKey& k, Out& o) {
         // Lc 9 = 2 (key id) + 4 (plain length 00000003) + 3 plain bytes.
         const uint8_t p[3] = {0xC0, 0xFF, 0xEE};
         return k.EccEncipher(kKeyId, p, 3, o.buf, 99, &o.len);
       },
       0,
       [&](const Out& o) {
         // 99 bytes fill exactly the room given, and buf[99] keeps its marker.
         EXPECT_EQ(o.First(99), expectedCipher);
         EXPECT_EQ(o.len, 99u);
         EXPECT_EQ(o.buf[99], 0xEE);
       }},
      {"encipher answer missing its last bytes", {{Hex("8078000009 3F11 00000003 C0FFEE"),
                                                   ByteBuffer(encAnswer.begin(), encAnswer.end() - 1)}},
       [](CUKey& k, Out& o) {
         // An answer one byte short of a full C2 still returns success, but nothing is written.
         const uint8_t p[3] = {0xC0, 0xFF, 0xEE};
         return k.EccEncipher(kKeyId, p, 3, o.buf, 99, &o.len);
       },
       0, [](const Out& o) { EXPECT_TRUE(o.Untouched()); }},
      {"encipher into too small a buffer", {},
       [](CUKey& k, Out& o) {
         // The needed 99 bytes follow from the plain length, so room 98 fails with
         // kScardInsufficientBuffer before any command, as the empty steps require.
         const uint8_t p[3] = {0xC0, 0xFF, 0xEE};
         return k.EccEncipher(kKeyId, p, 3, o.buf, 98, &o.len);
       },
       qx::kScardInsufficientBuffer},
      {"decipher", {{decCommand, Hex("00000003 414243")}},
       [&](CUKey& k, Out& o) { return k.EccDecipher(kKeyId, cipherIn.data(), 100, o.buf, &o.len); }, 0,
       [](const Out& o) {
         // The answer is a four-byte length (3) followed by that many plain bytes, which are
         // delivered without the length.
         EXPECT_EQ(o.First(3), Hex("414243"));
         EXPECT_EQ(o.len, 3u);
       }},
      {"decipher of less than C1 and C3", {},
       [&](CUKey& k, Out& o) { return k.EccDecipher(kKeyId, cipherIn.data(), 95, o.buf, &o.len); },
       qx::kScardUnexpected},
      {"symmetric", {{symCommand, Pattern(16, 0x91)}},
       [&](CUKey& k, Out& o) { return k.SymmetricCipher(0x01, 0x02, sym1.data(), 16, sym2.data(), 16, o.buf, &o.len); },
       0,
       [](const Out& o) {
         // The 16-byte answer is delivered as it came.
         EXPECT_EQ(o.First(16), Pattern(16, 0x91));
         EXPECT_EQ(o.len, 16u);
       }},
  });
}

// The display block command has Lc 0x83 = 131 = 3 + 128: the bytes 03, 02 and 40 (the arguments 2
// and 64), then the block.
TEST_F(UKeyCommands, TheKeysOwnCommands) {
  ByteBuffer block = Pattern(128, 0x11);
  Run({
      {"key information delivered whatever the status word", {{Hex("80F60004"), Hex("0102030405"), 0x6A82}},
       [](CUKey& k, Out& o) { return k.GetKeyInformation(o.buf, 5, &o.len); }, qx::kScardFileNotFound,
       [](const Out& o) {
         // The answer is copied even though the status word 6A82 is returned as
         // kScardFileNotFound.
         EXPECT_EQ(o.First(5), Hex("0102030405"));
         EXPECT_EQ(o.len, 5u);
       }},
      {"key information larger than the buffer", {{Hex("80F60004"), Hex("0102030405")}},
       [](CUKey& k, Out& o) { return k.GetKeyInformation(o.buf, 4, &o.len); }, qx::kScardUnexpected,
       [](const Out& o) { EXPECT_TRUE(o.Untouched()); }},
      {"display block", {{Hex("8052000083 03 02 40" + H(block))}},
       [&](CUKey& k, Out&) { return k.WriteDisplayBlock(2, 64, block.data()); }, 0},
      {"instruction 52", {{Hex("80520000000000")}}, [](CUKey& k, Out&) { return k.Instruction52(); }, 0},
      {"instruction 52 mode 4", {{Hex("80520000010400")}}, [](CUKey& k, Out&) { return k.Instruction52Mode4(); }, 0},
      {"instruction 0A", {{Hex("800A0000")}}, [](CUKey& k, Out&) { return k.Instruction0A(); }, 0},
      {"key state", {{Hex("806E020000"), Hex("05")}}, [](CUKey& k, Out& o) { return k.GetKeyState(&o.b0, &o.sw); }, 0,
       [](const Out& o) {
         // The one answer byte goes to b0 and the status word to sw.
         EXPECT_EQ(o.b0, 5);
         EXPECT_EQ(o.sw, 0x9000);
       }},
      {"key state without an answer", {{Hex("806E020000"), {}, 0x6985}},
       [](CUKey& k, Out& o) { return k.GetKeyState(&o.b0, &o.sw); }, qx::kScardUnexpected,
       [](const Out& o) {
         // With 6985 and no answer, b0 is untouched but sw still gets the status word, and the
         // call fails.
         EXPECT_EQ(o.b0, 0xEE);
         EXPECT_EQ(o.sw, 0x6985);
       }},
      {"raw transmit", {{Hex("00A4040007A0000000031010"), Hex("6F00")}},
       [](CUKey& k, Out&) {
         // Transmit sends the given bytes unchanged, and its 6F00 answer is delivered nowhere.
         ByteBuffer c = Hex("00A4040007A0000000031010");
         return k.Transmit(c.data(), static_cast<uint32_t>(c.size()));
       },
       0},
      {"raw transmit of nothing", {}, [](CUKey& k, Out& o) { return k.Transmit(o.buf, 0); }, qx::kScardUnexpected},
  });
}

// PutKeyRecord packs the four flag words into one bitmap and adds an algorithm tail; its cases
// appear below.
TEST_F(UKeyCommands, KeyRecordBitmapAndAlgorithm) {
  // With algorithm 0 the command ends FF 00 and Lc is 0x0E. Algorithm 1 adds 66 01 and algorithm 2
  // adds 66 03, giving Lc 0x10. The size goes into one byte (128 as 80, 16 as 10), so 256 is
  // refused before anything is sent.
  Run({
      {"all flags clear, no algorithm", {{Hex("806E01000E 00 00 00000000000000002000 FF 00")}},
       [](CUKey& k, Out&) { return k.PutKeyRecord(0, 0, 0, 0, 0, "c", 0, 0); }, 0},
      {"every flag set, DES", {{Hex("806E010010 04 80 FFFFFFFFFFFFFFFFF800 FF 01 6601")}},
       [](CUKey& k, Out&) { return k.PutKeyRecord(~0u, ~0u, ~0u, ~0u, 4, "c", 1, 128); }, 0},
      // F0 bit 0 -> bit 0, F2 bit 0 -> bit 10, F1 bit 1 -> bit 37, F3 bits 0 and 4 -> bits 62 and 67.
      {"each flag word in its place, triple DES", {{Hex("806E010010 02 10 80200000040000023000 FF 01 6603")}},
       [](CUKey& k, Out&) { return k.PutKeyRecord(1, 2, 1, 0x11, 2, "c", 2, 16); }, 0},
      {"a size of 256", {}, [](CUKey& k, Out&) { return k.PutKeyRecord(0, 0, 0, 0, 0, "c", 1, 256); },
       qx::kScardUnexpected},
  });
}

// Each lookup case is scripted with ContainerLookup, and matching compares names without regard to
// case.
TEST_F(UKeyCommands, ContainerRecordIsFoundThroughTheDirectoryIndex) {
  // The key record for "mycontainer" needs a lookup first, and then its command carries A400, the
  // two bytes 0102 found in the record, and the name length 0B followed by 11 name bytes.
  std::vector<Step> put = ContainerLookup("MyContainer", 0x08);
  put.push_back({Hex("806E01001F 03 40 00000000000000002000 FF 01 A400 02 0102 0B 6D79636F6E7461696E6572")});
  // A lookup scripted for "Other" finds no "mycontainer", so PutKeyRecord stops with
  // kScardUnexpected before sending the key record.
  std::vector<Step> putOther = ContainerLookup("Other");
  // A match delivers two bytes (0102). Another name, or a lookup scripted with other
  // ContainerLookup arguments, gives kScardFileNotFound.
  Run({
      {"found, case-insensitive", ContainerLookup("MyContainer"),
       [](CUKey& k, Out& o) { return k.FindContainerRecord("mycontainer", 0xA400, o.buf); }, 0,
       [](const Out& o) { EXPECT_EQ(o.First(2), Hex("0102")); }},
      {"another name", ContainerLookup("Other"),
       [](CUKey& k, Out& o) { return k.FindContainerRecord("mycontainer", 0xA400, o.buf); }, qx::kScardFileNotFound,
       [](const Out& o) { EXPECT_TRUE(o.Untouched()); }},
      {"record not a key container", ContainerLookup("MyContainer", 0x01),
       [](CUKey& k, Out& o) { return k.FindContainerRecord("MyContainer", 0xA400, o.buf); }, qx::kScardFileNotFound},
      {"record of another identifier", ContainerLookup("MyContainer", 0x04, 0x2400),
       [](CUKey& k, Out& o) { return k.FindContainerRecord("MyContainer", 0xA400, o.buf); }, qx::kScardFileNotFound},
      {"key record of an exchange key names its container", put,
       [](CUKey& k, Out&) { return k.PutKeyRecord(0, 0, 0, 0, 3, "mycontainer", 3, 64); }, 0},
      {"key record for a container not on the key", putOther,
       [](CUKey& k, Out&) { return k.PutKeyRecord(0, 0, 0, 0, 3, "mycontainer", 3, 64); }, qx::kScardUnexpected},
  });
}

// Makes one exchange fail and then checks that CUKey sends nothing more, even after the fake key
// works again.
TEST_F(UKeyCommands, NothingIsSentOnceTheTransportHasFailed) {
  // The failed read makes SelectFile fail and leaves the HID manager closed.
  key_->FailReads(true);
  EXPECT_EQ(ukey_.SelectFile(0x3F00), qx::kScardUnexpected);
  EXPECT_FALSE(hid_.IsOpen());
  // Reads work again, but hid_ stays closed, so the report count taken next must not grow.
  key_->FailReads(false);
  size_t reports = key_->reports().size();
  Out o;
  const uint8_t block[128] = {};
  EXPECT_EQ(ukey_.ReadBinary(0, 4, o.buf, &o.len), qx::kScardUnexpected);
  EXPECT_EQ(ukey_.Verify(nullptr, 0, &o.b0), qx::kScardUnexpected);
  EXPECT_EQ(ukey_.GetKeyState(&o.b0, &o.sw), qx::kScardUnexpected);
  EXPECT_EQ(ukey_.WriteDisplayBlock(0, 0, block), qx::kScardUnexpected);
  EXPECT_EQ(ukey_.ExternalAuthenticate(), qx::kScardUnexpected);
  EXPECT_EQ(ukey_.ChangePinFromKeypad(&o.b0), qx::kScardUnexpected);
  // None of the six calls reached the key or wrote any output.
  EXPECT_EQ(key_->reports().size(), reports);
  EXPECT_TRUE(o.Untouched());
  EXPECT_EQ(o.b0, 0xEE);

  // A CUKey built without a HID manager fails the same way.
  CUKey unbound;
  EXPECT_EQ(unbound.SelectFile(0x3F00), qx::kScardUnexpected);
  EXPECT_EQ(unbound.Transmit(block, 4), qx::kScardUnexpected);
}

}  // namespace
