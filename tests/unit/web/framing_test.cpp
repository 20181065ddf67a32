// The browsers' frames as they come off a pipe: in pieces of any size, back to back, cut short, over
// the size limit (passed over unkept, the next message read in step), and the answers' limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "web/framing.h"

namespace {

using namespace qx::web;

std::string Frame(const std::string& body, uint32_t declared) {
  std::string f(4, '\0');
  std::memcpy(f.data(), &declared, 4);
  return f + body;
}
std::string Frame(const std::string& body) { return Frame(body, static_cast<uint32_t>(body.size())); }

// A stream over bytes, handed out at most piece bytes at a time; fails at byte failAt.
struct Stream {
  std::string bytes;
  size_t piece = 1 << 20;
  size_t failAt = std::string::npos;
  size_t at = 0;
  size_t largestRead = 0;
  ReadFn Fn() {
    return [this](uint8_t* buf, size_t n) -> long {
      largestRead = std::max(largestRead, n);
      if (at >= failAt) return -1;
      const size_t k = std::min({n, piece, bytes.size() - at, failAt - at});
      std::memcpy(buf, bytes.data() + at, k);
      at += k;
      return static_cast<long>(k);
    };
  }
};

TEST(WebFraming, MessagesComeOutWholeWhateverPiecesTheyArriveIn) {
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    Stream s{Frame("{\"a\":1}") + Frame("") + Frame(std::string(70000, 'x')), piece};
    std::string body;
    uint32_t declared = 0;
    ASSERT_EQ(ReadMessage(s.Fn(), body, declared), ReadResult::kMessage);
    EXPECT_EQ(body, "{\"a\":1}");
    ASSERT_EQ(ReadMessage(s.Fn(), body, declared), ReadResult::kMessage);
    EXPECT_EQ(body, "");
    ASSERT_EQ(ReadMessage(s.Fn(), body, declared), ReadResult::kMessage);
    EXPECT_EQ(body.size(), 70000u);
    EXPECT_EQ(ReadMessage(s.Fn(), body, declared), ReadResult::kEnd);
  }
}

TEST(WebFraming, StreamsThatEndOrFailInsideAMessageAreTold) {
  struct Case {
    const char* what;
    std::string bytes;
    size_t failAt;
    ReadResult result;
  };
  const std::vector<Case> cases = {
      {"nothing", "", std::string::npos, ReadResult::kEnd},
      {"half a header", std::string(2, '\x05'), std::string::npos, ReadResult::kCut},
      {"a header without its body", Frame("", 10), std::string::npos, ReadResult::kCut},
      {"a body cut short", Frame("{\"a\"", 10), std::string::npos, ReadResult::kCut},
      {"a failure in the header", Frame("{}"), 2, ReadResult::kFailed},
      {"a failure in the body", Frame("{\"long\":true}"), 6, ReadResult::kFailed},
      {"an over-long message cut short", Frame(std::string(100, 'x'), kMaxRequestBytes + 1), std::string::npos,
       ReadResult::kCut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s{c.bytes, 1 << 20, c.failAt};
    std::string body = "stale";
    uint32_t declared = 0;
    EXPECT_EQ(ReadMessage(s.Fn(), body, declared), c.result);
    EXPECT_TRUE(body.empty());
  }
}

TEST(WebFraming, AnOverLongMessageIsPassedOverUnkeptAndTheNextIsReadInStep) {
  for (uint32_t declared : {uint32_t(kMaxRequestBytes + 1), uint32_t(3 * kMaxRequestBytes)}) {
    SCOPED_TRACE(declared);
    Stream s{Frame(std::string(declared, '{'), declared) + Frame("{\"next\":1}")};
    std::string body;
    uint32_t seen = 0;
    ASSERT_EQ(ReadMessage(s.Fn(), body, seen), ReadResult::kTooLarge);
    EXPECT_EQ(seen, declared);
    EXPECT_TRUE(body.empty());
    // Read in small pieces: never a buffer of its size.
    EXPECT_LE(s.largestRead, 4096u);
    ASSERT_EQ(ReadMessage(s.Fn(), body, seen), ReadResult::kMessage);
    EXPECT_EQ(body, "{\"next\":1}");
  }
  // The largest message taken is exactly the limit.
  Stream s{Frame(std::string(kMaxRequestBytes, ' '))};
  std::string body;
  uint32_t declared = 0;
  EXPECT_EQ(ReadMessage(s.Fn(), body, declared), ReadResult::kMessage);
  EXPECT_EQ(body.size(), kMaxRequestBytes);
}

TEST(WebFraming, AnswersCarryTheirLengthInTheMachinesOrderAndStayWithinTheBrowsersLimit) {
  std::string frame;
  ASSERT_TRUE(FrameAnswer("{\"ok\":true}", frame));
  EXPECT_EQ(frame, Frame("{\"ok\":true}"));
  EXPECT_EQ(DeclaredLength(reinterpret_cast<const uint8_t*>(frame.data())), 11u);
  EXPECT_TRUE(FrameAnswer(std::string(kMaxAnswerBytes, 'x'), frame));
  EXPECT_FALSE(FrameAnswer(std::string(kMaxAnswerBytes + 1, 'x'), frame));
  EXPECT_TRUE(frame.empty());
}

}  // namespace
