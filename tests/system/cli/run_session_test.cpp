// scripts/run --session as a person meets it: it prints its instructions and keeps the key and the
// manager running, the commands it prints work against them, the PIN it prints is the key's PIN, its
// picture of the key's screen shows the transaction waiting for the customer, and Ctrl-C ends it all.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "bounded_run.h"
#include "emulator/screen_image.h"
#include "key_screen.h"
#include "platform/msgbus.h"
#include "transaction_page.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;
namespace fs = std::filesystem;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The processes that run with this runtime folder, besides this test.
std::vector<pid_t> ProcessesOf(const std::string& runtime) {
  const std::string mark = "QXUKEY_RUNTIME_DIR=" + runtime + std::string(1, '\0');
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid() && ReadFile(e.path().string() + "/environ").find(mark) != std::string::npos)
      pids.push_back(pid);
  }
  return pids;
}

// An environment variable set (or, with nullptr, removed) for one test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
      had_ = true;
    }
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(RunSession, StaysUpWithWorkingInstructionsAndEndsOnCtrlC) {
  SystemEnv env;
  // The session's files in the test's folder, the programs of this build, and no display.
  const ScopedVariable tmp("TMPDIR", env.Path("").c_str()), bin("QXUKEY_BIN_DIR", qxtest::BinPath().c_str()),
      display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr);
  // Ctrl-C must reach the script even when this test was started with it ignored.
  ::signal(SIGINT, SIG_DFL);
  const std::string log = env.Path("session.log");
  Program session({"/bin/bash", qxtest::SourcePath() + "/scripts/run", "--session"}, log);
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("\n== ready\n") != std::string::npos || !session.Running(); }));
  const std::string said = ReadFile(log);
  ASSERT_TRUE(session.Running()) << said;

  // The instructions: each command on a line of its own.
  std::vector<std::vector<std::string>> commands;
  std::istringstream lines(said.substr(said.find("keep running until Ctrl-C")));
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> words = Words(line);
    if (!words.empty() && words[0].rfind(qxtest::BinPath(), 0) == 0) commands.push_back(words);
  }
  struct Tried {
    std::string command;
    std::string inOutput;
  } tried[] = {
      {"qxukey list", "key_id: hid\\vid_0925&pid_1234\\emu&demo"},
      {"qxukey-emu status demo", "key demo (plugged in)\nlabel: Demo\n"},
  };
  for (const Tried& t : tried) {
    SCOPED_TRACE(t.command);
    auto it = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return Shown(c) == t.command; });
    ASSERT_NE(it, commands.end()) << said;
    const Outcome o = RunBounded(*it, env.Path("."));
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_NE(o.out.find(t.inOutput), std::string::npos) << o.out;
  }

  // The PIN it prints is the one in force.
  std::smatch pin;
  ASSERT_TRUE(std::regex_search(said, pin, std::regex("The PIN of the key is ([0-9]+): a demo value"))) << said;
  EXPECT_EQ(RunBounded({Bin("qxukey"), "--pin-stdin", "verify-pin"}, env.Path("."), pin[1].str() + "\n").exit, 0);

  // The picture is the first screen of the transaction it had confirmed.
  std::smatch picture;
  ASSERT_TRUE(std::regex_search(said, picture, std::regex("its picture is (\\S+\\.png)\\."))) << said;
  const std::vector<PageExample> examples = TransactionPageExamples();
  ASSERT_FALSE(examples.empty());
  const Pixels screen = Rendered(examples.front().lines);
  ASSERT_FALSE(screen.empty());
  auto pictureOf = [](const Pixels& px) {
    const std::vector<uint8_t> bytes = qx::emu::ScreenPng(px, 4);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string png = ReadFile(picture[1].str());
  EXPECT_NE(png, pictureOf(Pixels(screen.size(), 0))) << "the picture is blank";
  EXPECT_EQ(png, pictureOf(screen)) << "the picture is not the transaction";

  session.Kill(SIGINT);
  EXPECT_EQ(session.WaitExit(), 0) << ReadFile(log);
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(env.Runtime()).empty(); }))
      << ::testing::PrintToString(ProcessesOf(env.Runtime()));
  EXPECT_FALSE(env.Plugged("demo"));
  EXPECT_FALSE(fs::exists(env.Runtime() + "/qxukey-emu.sock"));
  EXPECT_TRUE(qx::msgbus::FindWindow("", qx::rec::kHostWindowTitle).empty());
  // The manager ended as it should: the certificates it had registered are gone with it.
  EXPECT_EQ(JsonField(RunBounded({Bin("qxukey"), "certs", "--json"}, env.Path(".")).out, "count"), "0");
}

}  // namespace
