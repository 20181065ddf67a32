#include "support/trace.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>

#include "platform/msgbus.h"
#include "tests/unit/platform/scoped_runtime_dir.h"

namespace mb = qx::msgbus;

namespace {

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_ = mb::Window::Register("QXXLOG_RECV_WND", "");
    ASSERT_NE(receiver_, nullptr);
    qx::ResetTraceWriterForTesting();
  }
  void TearDown() override {
    receiver_.reset();
    qx::ResetTraceWriterForTesting();
  }
  // The line as it arrived, checked to be a WM_COPYDATA with wParam 0, dwData 0 and a final NUL.
  std::string NextLine() {
    mb::Message m;
    if (!receiver_->Receive(m, 5000)) return "<nothing>";
    EXPECT_EQ(m.id, mb::kWmCopyData);
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.lParam, 0u);
    EXPECT_FALSE(m.data.empty());
    if (m.data.empty() || m.data.back() != 0) return "<no NUL>";
    return std::string(m.data.begin(), m.data.end() - 1);
  }
  bool NothingMore() {
    mb::Message m;
    return !receiver_->Receive(m, 0);
  }
  // The message part after the fixed prefix, and the prefix itself checked.
  std::string Message(const std::string& line, const std::string& tag) {
    static const std::regex kPrefix(R"(^\[(.{7})\]\[(\d{8}) (\d{9})\]\[(\d{4,})\]\[(\d{4,})\])");
    std::smatch m;
    if (!std::regex_search(line, m, kPrefix)) return "<bad prefix: " + line.substr(0, 60) + ">";
    EXPECT_EQ(m[1].str(), tag);
    EXPECT_EQ(std::stol(m[4].str()), ::getpid());
    EXPECT_EQ(std::stol(m[5].str()), ::syscall(SYS_gettid));
    if (line.empty() || line.back() != '\n') return "<no line feed>";
    return line.substr(m[0].length(), line.size() - m[0].length() - 1);
  }

  qx::testing::ScopedRuntimeDir runtime_;
  std::unique_ptr<mb::Window> receiver_;
};

TEST_F(TraceTest, LevelsAreTaggedAndLinesCarryTimeAndIdentity) {
  struct Case {
    int level;
    const char* tag;
  } cases[] = {{1, "-ERROR-"}, {2, "WARNING"}, {3, "--INFO-"}, {4, "-DEBUG-"},
               {5, "UNKNOWN"}, {7, "UNKNOWN"}, {0, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const Case& c : cases) {
    qx::TraceLine(c.level, "dwRet=0x%08X %s", 0x8010001Fu, "\xc3\xdc\xd4\xbf");
    EXPECT_EQ(Message(NextLine(), c.tag), "dwRet=0x8010001F \xc3\xdc\xd4\xbf") << c.level;
  }
  EXPECT_TRUE(NothingMore());
}

TEST_F(TraceTest, LongMessagesAreCutTo4095CharactersBeforeTheLineFeed) {
  for (size_t len : {4094u, 4095u, 4096u, 10000u}) {
    qx::TraceLine(1, "%s", std::string(len, 'm').c_str());
    EXPECT_EQ(Message(NextLine(), "-ERROR-"), std::string(std::min<size_t>(len, 4095), 'm')) << len;
  }
}

TEST_F(TraceTest, ExceptionReportNamesTheSourceFileAndSpansSeveralLines) {
  struct Case {
    const char* path;
    const char* file;
  } cases[] = {{"D:\\work\\ukey\\UKey.cpp", "UKey.cpp"},
               {"/home/build/ukey/UKey.cpp", "UKey.cpp"},
               {"ukey/sub\\UKey.cpp", "UKey.cpp"},
               {"UKey.cpp", "UKey.cpp"}};
  for (const Case& c : cases) {
    qx::TraceException("UKey", c.path, 412, "cmd %s failed", "SelectFile");
    EXPECT_EQ(Message(NextLine(), "-ERROR-"), std::string("File ") + c.file +
                                                  " Catch an Exception,line:412\r\nDetail=\r\n{\r\n\tcmd SelectFile failed\r\n}")
        << c.path;
  }
  // A long detail still ends the report within the 4095 characters of one line.
  qx::TraceException("UKey", "/x/UKey.cpp", 1, "%s", std::string(5000, 'd').c_str());
  std::string msg = Message(NextLine(), "-ERROR-");
  EXPECT_EQ(msg.size(), 4095u);
  EXPECT_EQ(msg.rfind("File UKey.cpp Catch an Exception,line:1\r\nDetail=\r\n{\r\n\tddd", 0), 0u);
}

TEST_F(TraceTest, AReceiverStartedAfterTheLookupGetsNothing) {
  receiver_.reset();
  qx::ResetTraceWriterForTesting();  // the lookup finds no receiver
  receiver_ = mb::Window::Register("QXXLOG_RECV_WND", "");
  ASSERT_NE(receiver_, nullptr);
  qx::TraceLine(1, "lost");
  qx::TraceException("UKey", "/x/UKey.cpp", 1, "lost");
  EXPECT_TRUE(NothingMore());
}

TEST_F(TraceTest, AClosedReceiverIsNotReplacedByALaterOne) {
  mb::SetSendTimeoutMs(600000);  // a send that waited on the dead receiver would hang here
  receiver_.reset();
  receiver_ = mb::Window::Register("QXXLOG_RECV_WND", "");
  ASSERT_NE(receiver_, nullptr);
  qx::TraceLine(1, "to the closed one");
  qx::TraceException("UKey", "/x/UKey.cpp", 1, "to the closed one");
  mb::SetSendTimeoutMs(mb::kDefaultSendTimeoutMs);
  EXPECT_TRUE(NothingMore());
}

}  // namespace
