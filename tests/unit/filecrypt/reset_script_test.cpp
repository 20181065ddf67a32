#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filecrypt/file_crypt.h"
#include "filecrypt/protected_file_writer.h"
#include "filecrypt/reset_script.h"
#include "base/bytes.h"
#include "test_support.h"
#include "tests/paths/test_paths.h"

using qx::ByteBuffer;
using qx::ScriptLine;
using qx::test::ScopedEnv;
using qx::test::ShippedKeys;

namespace {

// Records what a key would receive; refuses the command numbered refuseAt (0-based) with refuseWith.
struct RecordingKey {
  std::vector<std::string> sent;
  int refuseAt = -1;
  qx::Status refuseWith = 0;
  qx::CommandSender Sender() {
    return [this](const uint8_t* c, uint32_t n) {
      sent.push_back(qx::ToHex(c, n));
      return static_cast<int>(sent.size()) - 1 == refuseAt ? refuseWith : qx::kOk;
    };
  }
};

struct ScriptRun {
  qx::ResetOutcome outcome;
  std::vector<std::pair<size_t, size_t>> progress;
};

ScriptRun RunScript(const std::vector<std::u16string>& lines, RecordingKey& key) {
  ScriptRun r;
  r.outcome = qx::RunResetScript(lines, key.Sender(),
                                 [&r](size_t i, size_t n) { r.progress.emplace_back(i, n); });
  return r;
}

std::vector<std::pair<size_t, size_t>> Positions(size_t upTo, size_t count) {
  std::vector<std::pair<size_t, size_t>> p;
  for (size_t i = 0; i <= upTo; ++i) p.emplace_back(i, count);
  return p;
}

TEST(ResetScriptText, SplitsOnLineEndsAndDropsEmptyLines) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> lines;
  } cases[] = {
      {u"", {}},
      {u"\n\r\n\n", {}},
      {u"A\nB\n\nC", {u"A", u"B", u"C"}},
      {u"A\r\nB\r\n", {u"A", u"B"}},
      {u"\nA", {u"A"}},
      {u"A\rB\n", {u"A\rB"}},       // a lone CR is not a line end
      {u"A\r\r\nB", {u"A\r", u"B"}},  // only the CR right before LF goes
      {u"  \n#x\n", {u"  ", u"#x"}},  // blanks are not empty: the line still counts
  };
  for (const auto& c : cases) EXPECT_EQ(qx::SplitScriptText(c.text), c.lines);
}

TEST(ResetScriptLine, DecodesCommandsAndRefusesMalformedLines) {
  ScopedEnv cp("USECODEPAGE", nullptr);
  struct Case {
    std::u16string line;
    ScriptLine kind;
    const char* bytes;
  } cases[] = {
      {u"00A4040000", ScriptLine::kCommand, "00A4040000"},
      {u" \t00a40000023f00\r ", ScriptLine::kCommand, "00A40000023F00"},
      {u"00A404000200", ScriptLine::kMalformed, ""},     // Lc 2 with one data byte
      {u"00A40400020000FF", ScriptLine::kMalformed, ""}, // one data byte too many
      {u"00A404000", ScriptLine::kMalformed, ""},        // odd number of digits
      {u"00A40G0000", ScriptLine::kMalformed, ""},       // not a hexadecimal digit
      {u"00 A4 04 00 00", ScriptLine::kMalformed, ""},   // no separators inside a command
      {u"00A404", ScriptLine::kMalformed, ""},           // shorter than the five-byte header
      {u"０0A4040000", ScriptLine::kMalformed, ""},       // a full-width digit
      {std::u16string(u"00A4040000") + u'\0' + u"FF", ScriptLine::kMalformed, ""},  // a NUL inside
      {u"# 00A4040000", ScriptLine::kSkip, ""},
      {u"   #comment", ScriptLine::kSkip, ""},
      {u" \t ", ScriptLine::kSkip, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line.begin(), c.line.end()));
    qx::ScriptLineDecoder decoder;
    ByteBuffer command = {0xEE};
    EXPECT_EQ(decoder.Decode(c.line, command), c.kind);
    if (c.kind == ScriptLine::kCommand)
      EXPECT_EQ(qx::ToHex(command), c.bytes);
    else
      EXPECT_EQ(command, ByteBuffer{0xEE}) << "left untouched";
  }
}

TEST(ResetScriptLine, LongestCommandFitsAndLongerLinesFail) {
  qx::ScriptLineDecoder decoder;
  ByteBuffer command;
  std::string full = "80EE0000FF" + std::string(255 * 2, 'A');  // 260 bytes, Lc 255
  EXPECT_EQ(decoder.Decode(std::u16string(full.begin(), full.end()), command), ScriptLine::kCommand);
  EXPECT_EQ(command.size(), 260u);
  std::string tooLong(1000, 'A');  // more than 999 characters
  EXPECT_EQ(decoder.Decode(std::u16string(tooLong.begin(), tooLong.end()), command), ScriptLine::kMalformed);
}

TEST(ResetScriptLine, CodePageIsReadOncePerDecoder) {
  ByteBuffer command;
  ScopedEnv utf8("USECODEPAGE", "65001");
  qx::ScriptLineDecoder decoder;
  ASSERT_EQ(decoder.Decode(u"00A4040000", command), ScriptLine::kCommand);
  {
    ScopedEnv unknown("USECODEPAGE", "99999");  // names no code page
    EXPECT_EQ(decoder.Decode(u"00A4040000", command), ScriptLine::kCommand) << "the first value stays";
    qx::ScriptLineDecoder fresh;
    EXPECT_EQ(fresh.Decode(u"00A4040000", command), ScriptLine::kMalformed);
  }
  ScopedEnv notANumber("USECODEPAGE", "gbk");  // not a number: the ANSI code page
  qx::ScriptLineDecoder ansi;
  EXPECT_EQ(ansi.Decode(u"00A4040000", command), ScriptLine::kCommand);
}

TEST(ResetRun, LastLineIsNeverSent) {
  RecordingKey one;
  ScriptRun r1 = RunScript({u"00A4040000"}, one);
  EXPECT_EQ(r1.outcome.status, qx::kOk);
  EXPECT_TRUE(one.sent.empty());
  EXPECT_EQ(r1.progress, Positions(0, 1));

  RecordingKey three;
  ScriptRun r3 = RunScript({u"00A4040000", u"00A40000023F00", u"80EE000000"}, three);
  EXPECT_EQ(r3.outcome.status, qx::kOk);
  EXPECT_EQ(three.sent, (std::vector<std::string>{"00A4040000", "00A40000023F00"}));
  EXPECT_EQ(r3.progress, Positions(2, 3));
}

TEST(ResetRun, CommentAndBlankLinesCountForProgressButSendNothing) {
  // Empty lines vanish in the split; a comment or a line of blanks is a line of its own.
  std::vector<std::u16string> lines = qx::SplitScriptText(u"# head\n\n00A4040000\r\n   \n\n# mid\n80EE000000\nEND\n");
  ASSERT_EQ(lines.size(), 6u);
  RecordingKey key;
  ScriptRun r = RunScript(lines, key);
  EXPECT_EQ(r.outcome.status, qx::kOk);
  EXPECT_EQ(key.sent, (std::vector<std::string>{"00A4040000", "80EE000000"}));
  EXPECT_EQ(r.progress, Positions(5, 6));
}

TEST(ResetRun, StopsAtTheFirstFailureAndKeepsWhatWasSent) {
  struct Case {
    const char* name;
    std::vector<std::u16string> lines;
    int refuseAt;
    qx::Status expectedStatus;
    size_t failedLine;
    std::vector<std::string> sent;
  } cases[] = {
      {"length byte does not match", {u"00A4040000", u"00A404000200", u"80EE000000", u"END"}, -1,
       qx::kScardInvalidValue, 1, {"00A4040000"}},
      {"not a hexadecimal digit", {u"#c", u"00A4040000", u"80EE0000Z0", u"END"}, -1, qx::kScardInvalidValue, 2,
       {"00A4040000"}},
      {"key refuses a command", {u"00A4040000", u"80EE000000", u"00A4040000", u"END"}, 1, 0x8010002Au, 1,
       {"00A4040000", "80EE000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKey key;
    key.refuseAt = c.refuseAt;
    key.refuseWith = c.expectedStatus;
    ScriptRun r = RunScript(c.lines, key);
    EXPECT_EQ(r.outcome.status, c.expectedStatus);
    EXPECT_EQ(r.outcome.failedLine, c.failedLine);
    EXPECT_EQ(key.sent, c.sent);
    EXPECT_EQ(r.progress, Positions(c.failedLine, c.lines.size()));
  }
}

TEST(ResetRun, EmptyScriptFails) {
  RecordingKey key;
  ScriptRun r = RunScript({}, key);
  EXPECT_NE(r.outcome.status, qx::kOk);
  EXPECT_TRUE(key.sent.empty());
}

class ResetScriptFile : public ::testing::Test {
 protected:
  std::string Protect(const std::string& plain) {
    std::string path = dir_ + "/" + qx::kResetScriptName, error;
    EXPECT_TRUE(qx::WriteProtectedFile(path, plain, qx::ProtectedLayout::kCurrent, ShippedKeys(), error)) << error;
    return path;
  }
  qx::test::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(ResetScriptFile, LoadsFromBesideTheProgram) {
  ScopedEnv programDir("QXUKEY_PROGRAM_DIR", dir_.c_str());
  Protect("# reset\r\n00A4040000\r\n\r\n80EE000000\r\nEND\r\n");
  EXPECT_EQ(qx::ResetScriptPath(), dir_ + "/FS1024.dat");
  QXFileCrypt crypt(ShippedKeys());
  std::vector<std::u16string> lines;
  ASSERT_TRUE(qx::LoadResetScript(crypt, qx::ResetScriptPath(), lines));
  EXPECT_EQ(lines, (std::vector<std::u16string>{u"# reset", u"00A4040000", u"80EE000000", u"END"}));
}

TEST_F(ResetScriptFile, MissingTamperedOrEmptyScriptDoesNotLoad) {
  QXFileCrypt crypt(ShippedKeys());
  std::vector<std::u16string> lines = {u"before"};
  EXPECT_FALSE(qx::LoadResetScript(crypt, dir_ + "/none.dat", lines));
  EXPECT_FALSE(qx::LoadResetScript(crypt, Protect("\r\n\n\r\n"), lines)) << "no line";

  std::string path = Protect("00A4040000\nEND\n");
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x55');
  }
  EXPECT_FALSE(qx::LoadResetScript(crypt, path, lines));
  EXPECT_EQ(lines, std::vector<std::u16string>{u"before"});
}

TEST(ShippedResetScript, SendsSelectsAndTheFactoryReset) {
  QXFileCrypt crypt(ShippedKeys());
  std::vector<std::u16string> lines;
  ASSERT_TRUE(qx::LoadResetScript(crypt, qxtest::BinPath("/FS1024.dat"), lines));
  RecordingKey key;
  ScriptRun r = RunScript(lines, key);
  EXPECT_EQ(r.outcome.status, qx::kOk);
  EXPECT_EQ(key.sent, (std::vector<std::string>{"00A40000023F00", "00A40000025000", "80EE000000"}));
}

}  // namespace
