// What the programs say when a person gets something wrong: each message names the fault and what to
// do instead, and the exit status tells a script the same. Against one manager and two emulated keys.
#include <gtest/gtest.h>

#include <filesystem>

#include "bounded_run.h"
#include "terminal.h"

namespace {

using namespace qxtest;
namespace fs = std::filesystem;

const std::string kRsa = "QXUKEY-RSA";
const std::string kSm2 = "QXUKEY-SM2";

// PINs typed in a test are the test's own, yet they stay out of its output as any PIN does.
std::string Masked(std::string text, const std::vector<std::string>& pins) {
  for (const std::string& pin : pins)
    for (size_t at; (at = text.find(pin)) != std::string::npos;) text.replace(at, pin.size(), "****");
  return text;
}

class Messages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = StartSystem({{"k1", true}, {"k2"}}).release();  // k2's PIN is blocked by one test
    ASSERT_NE(env_, nullptr);
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(env_, nullptr); }

  static std::vector<std::string> Q(std::vector<std::string> args, const std::string& key = "k1") {
    args.insert(args.begin(), {Bin("qxukey"), "--key", KeyId(key)});
    return args;
  }
  static Outcome Bounded(const std::vector<std::string>& line, const std::string& input = "") {
    return RunBounded(line, env_->Path("."), input, std::chrono::seconds(kReadinessSeconds));
  }
  // Whether pin is the PIN in force on k1 (a wrong one costs a try, the right one restores them).
  static bool PinInForce(const std::string& pin) {
    return Bounded(Q({"--pin-stdin", "verify-pin"}), pin + "\n").exit == 0;
  }

  static SystemEnv* env_;
};

SystemEnv* Messages::env_ = nullptr;

TEST_F(Messages, FaultsAreRefusedWithWhatToDoAndTheirExitStatus) {
  const std::string state = env_->Path("other-state");
  const std::string header(275 * 2, '0');
  struct Case {
    std::vector<std::string> line;
    int exit;
    std::string inError;  // the message, or a piece of it
    std::string inOutput = "";
  } cases[] = {
      {Q({"export-rsa", kSm2}), 2,
       "qxukey: QXUKEY-SM2 holds an SM2 signature key pair, not an RSA one; read it with qxukey export-ecc "
       "QXUKEY-SM2\n"},
      {Q({"export-ecc", kRsa, "--spec", "exchange"}), 2,
       "qxukey: QXUKEY-RSA holds an RSA exchange key pair, not an SM2 one; read it with qxukey export-rsa "
       "QXUKEY-RSA --spec exchange\n"},
      {{Bin("qxukey"), "--key", "abc", "pin-info"}, 2,
       "qxukey: --key abc is not a key id: a key id looks like hid\\vid_0925&pid_1234\\INSTANCE (qxukey list "
       "prints the key id of every key plugged in)\n"},
      {Q({"pin-info"}, "nothere"), 5,
       "qxukey: no key with the key id hid\\vid_0925&pid_1234\\emu&nothere is plugged in (qxukey list prints the "
       "key ids of the keys plugged in)\n"},
      // A record too short to name its reply window would wait for an answer that never comes.
      {{Bin("qxukey"), "--timeout", "86400000", "raw", "05"}, 2,
       "qxukey: the record has 1 byte; a record has 276 to 3000 bytes"},
      {{Bin("qxukey"), "--timeout", "86400000", "raw", "01" + header.substr(2)}, 2, "the record has 275 bytes"},
      {{Bin("qxukey"), "raw", "01" + header}, 1, "", "dispatch: 0\nstatus: 1\n"},  // the shortest, answered
      {Q({"show-line", "HI", "--line", "9"}), 2,
       "qxukey: --line 9 is not a line of the key's screen: its lines are 0 (top), 1, 2 and 3\n"},
      {{Bin("qxukey-protect"), "read", env_->Path("missing.dat")}, 1,
       "qxukey-protect: " + env_->Path("missing.dat") + ": no such file\n"},
      {{Bin("qxukey-protect"), "write", env_->Path("missing.txt"), env_->Path("out.dat")}, 1,
       "qxukey-protect: " + env_->Path("missing.txt") + ": no such file\n"},
      {{Bin("qxukey-emu"), "--state", state, "create", "k9", "--label", "Nine"}, 0, "", state + "/k9.key\n"},
      {{Bin("qxukey-emu"), "--state", state, "status", "k9"}, 0, "", "label: Nine\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.line));
    const Outcome o = Bounded(c.line);
    EXPECT_FALSE(o.killed) << "still waiting";
    EXPECT_EQ(o.exit, c.exit) << o.err;
    EXPECT_NE(o.err.find(c.inError), std::string::npos) << o.err;
    EXPECT_NE(o.out.find(c.inOutput), std::string::npos) << o.out;
    if (c.exit == 2) {
      EXPECT_EQ(o.out, "");  // nothing made up on standard output
    }
  }
  EXPECT_TRUE(fs::exists(state + "/k9.key"));
}

TEST_F(Messages, HelpAsACommandPrintsWhatHelpAsAnOptionPrints) {
  struct Case {
    std::vector<std::string> asCommand, asOption;
  } cases[] = {
      {{Bin("qxukey"), "help"}, {Bin("qxukey"), "--help"}},
      {{Bin("qxukey"), "help", "sign"}, {Bin("qxukey"), "sign", "--help"}},
      {{Bin("qxukey"), "--json", "help", "certs"}, {Bin("qxukey"), "certs", "--help"}},
      {{Bin("qxukey-emu"), "help"}, {Bin("qxukey-emu"), "--help"}},
      {{Bin("qxukey-emu"), "help", "create"}, {Bin("qxukey-emu"), "create", "--help"}},
      {{Bin("qxukey-protect"), "help", "read"}, {Bin("qxukey-protect"), "read", "--help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.asCommand));
    const Outcome command = Bounded(c.asCommand), option = Bounded(c.asOption);
    EXPECT_EQ(command.exit, 0) << command.err;
    EXPECT_EQ(command.err, "");
    EXPECT_NE(command.out.find("sage"), std::string::npos) << command.out;
    EXPECT_EQ(command.out, option.out);
  }
}

TEST_F(Messages, TriesLeftAreCountedInWordsUntilThePinIsBlocked) {
  const std::string wrong = "00000000\n";
  struct Case {
    std::vector<std::string> command;
    std::string input;
    std::string said;
  } cases[] = {
      {{"verify-pin"}, wrong, "qxukey: 5 tries left\n"},
      {{"verify-pin"}, wrong, "qxukey: 4 tries left\n"},
      {{"verify-pin"}, wrong, "qxukey: 3 tries left\n"},
      {{"verify-pin"}, wrong, "qxukey: 2 tries left\n"},
      {{"change-pin"}, wrong + "13572468\n", "qxukey: 1 try left\n"},
      {{"verify-pin"}, wrong, "qxukey: no tries left: the PIN is blocked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::vector<std::string> line = Q({"--pin-stdin"}, "k2");
    line.insert(line.end(), c.command.begin(), c.command.end());
    const Outcome o = Bounded(line, c.input);
    EXPECT_EQ(o.exit, 1);
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
  }
}

TEST_F(Messages, NewPinAtATerminalIsTypedTwiceAndAMismatchIsAskedAgain) {
  const std::string differs = "The two new PINs differ; type the new PIN again.";
  struct Case {
    const char* what;
    std::vector<Exchange> script;
    int exit;
    std::string said;
    std::string inForce;  // the PIN in force afterwards
  } cases[] = {
      {"typed the same twice",
       {{"Current PIN: ", kTestPin}, {"New PIN: ", "11112222"}, {"New PIN again: ", "11112222"}},
       0,
       "status: 0",
       "11112222"},
      {"a slip, then the same twice",
       {{"Current PIN: ", "11112222"},
        {"New PIN: ", "33334444"},
        {"New PIN again: ", "33334445"},
        {"New PIN: ", "33334444"},
        {"New PIN again: ", "33334444"}},
       0,
       differs,
       "33334444"},
      {"three slips",
       {{"Current PIN: ", "33334444"},
        {"New PIN: ", "55556666"},
        {"New PIN again: ", "55556667"},
        {"New PIN: ", "55556666"},
        {"New PIN again: ", "55556668"},
        {"New PIN: ", "55556666"},
        {"New PIN again: ", "55556669"}},
       2,
       "qxukey: the new PIN was typed differently 3 times; the PIN was not changed",
       "33334444"},
  };
  const std::vector<std::string> pins = {kTestPin, "11112222", "33334444", "33334445", "55556666", "55556667",
                                         "55556668", "55556669"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TerminalOutcome o = RunOnTerminal(Q({"change-pin"}), c.script);
    const std::string screen = Masked(o.screen, pins);
    EXPECT_TRUE(o.answered) << screen;
    EXPECT_EQ(o.exit, c.exit) << screen;
    EXPECT_NE(o.screen.find(c.said), std::string::npos) << screen;
    for (const std::string& pin : pins) EXPECT_EQ(o.screen.find(pin), std::string::npos) << "a PIN was echoed";
    EXPECT_TRUE(PinInForce(c.inForce));
  }
  // From standard input each PIN is one line, as scripts send them.
  const Outcome o = Bounded(Q({"--pin-stdin", "change-pin"}), "33334444\n" + std::string(kTestPin) + "\n");
  EXPECT_EQ(o.exit, 0) << Masked(o.err, pins);
  EXPECT_TRUE(PinInForce(kTestPin));
}

TEST_F(Messages, SecondLogReceiverSaysOneIsAlreadyReceiving) {
  const std::string log = env_->Path("logrecv.log");
  auto first = std::make_unique<Program>(std::vector<std::string>{Bin("qxukey-logrecv")}, log);
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("waiting for trace lines") != std::string::npos; }));
  Outcome second = Bounded({Bin("qxukey-logrecv")});
  EXPECT_EQ(second.exit, 1);
  EXPECT_NE(second.err.find("qxukey-logrecv: another qxukey-logrecv is already receiving the trace lines"),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(first->Running());
  // Once the first has ended, the next one receives.
  first->Kill(SIGINT);
  EXPECT_EQ(first->WaitExit(), 0);
  auto next = std::make_unique<Program>(std::vector<std::string>{Bin("qxukey-logrecv")}, env_->Path("next.log"));
  EXPECT_TRUE(Eventually([&] { return ReadFile(env_->Path("next.log")).find("waiting for trace lines") != std::string::npos; }));
}

}  // namespace
