// qxukey-logrecv as a user runs it: started first, it prints every trace line of a program started
// after it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "../broker/processes.h"
#include "platform/msgbus.h"
#include "support/trace.h"
#include "tests/unit/platform/scoped_runtime_dir.h"
#include "tests/paths/test_paths.h"

extern char** environ;

namespace {

const std::string kProgram = qxtest::BinPath() + "/qxukey-logrecv";

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Start(std::vector<std::string> args) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<char*> argv;
  args.insert(args.begin(), kProgram);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, kProgram.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  c.out = p[0];
  return c;
}

// Reads the child's output until it contains text or the readiness bound passes.
std::string ReadUntil(int fd, const std::string& text) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(qxtest::kReadinessSeconds);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

int Finish(Child& c) {
  ::close(c.out);
  return qx::testing::WaitChild(c.pid);
}

TEST(LogReceiver, PrintsEachTraceLineOfALaterProgram) {
  qx::testing::ScopedRuntimeDir runtime;
  Child c = Start({});
  ASSERT_TRUE(qxtest::Eventually([] { return !qx::msgbus::FindWindow("", "QXXLOG_RECV_WND").empty(); }));
  qx::ResetTraceWriterForTesting();  // as if this program started now

  qx::TraceLine(1, "dwRet=0x%08X", 0x8010001Fu);
  qx::TraceException("UKey", "/src/ukey/UKey.cpp", 77, "status word %04X", 0x6A82);
  std::string out = ReadUntil(c.out, "\r\n}\n");
  EXPECT_NE(out.find("[-ERROR-]["), std::string::npos);
  EXPECT_NE(out.find("]dwRet=0x8010001F\n"), std::string::npos);
  EXPECT_NE(out.find("]File UKey.cpp Catch an Exception,line:77\r\nDetail=\r\n{\r\n\tstatus word 6A82\r\n}\n"),
            std::string::npos);
  EXPECT_EQ(out.find('\0'), std::string::npos);

  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(Finish(c), 0);
  EXPECT_TRUE(qx::msgbus::FindWindow("", "QXXLOG_RECV_WND").empty());  // its window went with it
  qx::ResetTraceWriterForTesting();
}

TEST(LogReceiver, HelpAndUnknownArguments) {
  Child help = Start({"--help"});
  EXPECT_NE(ReadUntil(help.out, "QXXLOG_RECV_WND").find("usage: qxukey-logrecv"), std::string::npos);
  EXPECT_EQ(Finish(help), 0);
  Child bad = Start({"--bogus"});
  EXPECT_EQ(Finish(bad), 2);
}

}  // namespace
