// What the system refuses and what it never lets out: requests of another user, secrets in trace lines
// and program output, a runtime folder that other users can open.
#include <gtest/gtest.h>
#include <grp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "../common/system_env.h"
#include "records/record_layout.h"
#include "platform/msgbus.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;
namespace rec = qx::rec;

constexpr char kNewPin[] = "97531864";
constexpr uid_t kOtherUser = 65534;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string HexOf(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// The secret values of the shipped key settings file (hex keys and words, the factory PIN).
std::vector<std::string> KeySettingsSecrets() {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(qxtest::SourcePath() + "/config/qxukey-keys.ini"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    if (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0) v = v.substr(2);
    if (v.size() >= 8) out.push_back(Lower(v));
  }
  return out;
}

TEST(Security, RequestOfAnotherUsersProcessIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  SystemEnv env;
  ASSERT_TRUE(env.CreateKey("k1"));
  ASSERT_TRUE(env.StartEmulator({"k1"}));
  ASSERT_TRUE(env.StartManager(1)) << ReadFile(env.ManagerLog());

  // Where an answer would go, if the manager ran the request.
  const std::string replyClass = "QXUKEY_CLIENT_WND424242_foreign";
  auto replies = qx::msgbus::Window::Register("", replyClass);
  ASSERT_TRUE(replies);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Connected while still this user (the folders are private); the record goes out as the other one.
    qx::msgbus::WindowRef host = qx::msgbus::FindWindow("", "TAVO_QXUKEY_HOST_WINDOW");
    uint8_t ping[rec::kHeaderSize] = {rec::kPing};
    if (host.empty() || qx::msgbus::SendCopyData(host, 0, 0, ping, sizeof ping) != qx::msgbus::SendResult::kSent)
      ::_exit(3);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(4);
    rec::RequestHeader h{};
    h.code = rec::kReserveKey;
    h.tag = 77;
    std::strcpy(h.replyClass, replyClass.c_str());
    ::_exit(qx::msgbus::SendCopyData(host, 0, 77, &h, sizeof h) == qx::msgbus::SendResult::kSent ? 0 : 5);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0) << "the other user's record could not be sent";

  qx::msgbus::Message m;
  EXPECT_FALSE(replies->Receive(m, 1500)) << "answered with dispatch result " << m.wParam;
  // Had the reservation run, this session would now be refused with 9 (exit 6).
  Result info = env.Q({"pin-info"});
  EXPECT_EQ(info.exit, 0) << info.out;
  EXPECT_TRUE(env.manager->Running());
}

TEST(Security, NoPinOrKeyInTraceLinesOrProgramOutput) {
  SystemEnv env;
  ASSERT_TRUE(env.CreateKey("k1", false, true));
  // The log receiver first: programs look for its window when they start.
  Program logrecv({Bin("qxukey-logrecv")}, env.Path("trace.log"));
  ASSERT_TRUE(Eventually([] { return !qx::msgbus::FindWindow("", "QXXLOG_RECV_WND").empty(); }));
  ASSERT_TRUE(env.StartEmulator({"k1"}));
  ASSERT_TRUE(env.StartManager(1)) << ReadFile(env.ManagerLog());

  std::string out;
  auto q = [&](std::vector<std::string> args, const std::string& input = "") {
    Result r = env.Q(args, input);
    out += r.out;
    return r.exit;
  };
  EXPECT_EQ(q({"--pin-stdin", "verify-pin"}, "11112222\n"), 1);  // wrong PIN: traced as a failure
  EXPECT_EQ(q({"--pin-stdin", "verify-pin"}, std::string(kTestPin) + "\n"), 0);
  // Verified in its own run; the signature ends the verification.
  EXPECT_EQ(q({"--pin-stdin", "sign", "QXUKEY-RSA", "--hex", std::string(70, 'b'), "--verify"},
              std::string(kTestPin) + "\n"),
            0);
  EXPECT_EQ(q({"--pin-stdin", "change-pin"}, std::string(kTestPin) + "\n" + kNewPin + "\n"), 0);
  EXPECT_EQ(q({"--pin-stdin", "change-pin"}, std::string(kNewPin) + "\n" + kTestPin + "\n"), 0);
  // Typed on the keypad, through the emulator.
  Program keypadVerify({Bin("qxukey"), "--json", "verify-pin", "--keypad"}, env.Path("keypad.log"));
  ASSERT_TRUE(Eventually([&] {
    return JsonField(qxtest::Run({Bin("qxukey-emu"), "status", "k1", "--json"}).out, "waiting") == "keypad-verify";
  }));
  Result typed = qxtest::Run({Bin("qxukey-emu"), "keypad", "k1"}, std::string(kTestPin) + "\n");
  out += typed.out;
  EXPECT_EQ(typed.exit, 0);
  EXPECT_EQ(keypadVerify.WaitExit(), 0) << ReadFile(env.Path("keypad.log"));

  env.manager->Stop();
  env.emulator->Stop();
  logrecv.Stop();
  const std::string traces = ReadFile(env.Path("trace.log"));
  EXPECT_FALSE(traces.empty()) << "no trace line reached the receiver";
  const std::string all = Lower(traces + out + ReadFile(env.Path("keypad.log")) + ReadFile(env.ManagerLog()) +
                                ReadFile(env.EmulatorLog()));
  std::vector<std::string> secrets = KeySettingsSecrets();
  ASSERT_FALSE(secrets.empty());
  for (const std::string& pin : {std::string(kTestPin), std::string(kNewPin), std::string("11112222")}) {
    secrets.push_back(pin);
    secrets.push_back(HexOf(pin));
  }
  // A failure names the secret by its place in the list, never by its value.
  for (size_t i = 0; i < secrets.size(); ++i)
    EXPECT_EQ(all.find(secrets[i]), std::string::npos) << "secret #" << i << " found at offset " << all.find(secrets[i]);
}

TEST(Security, RuntimeFolderOpenToOtherUsersIsRefused) {
  SystemEnv env;
  ASSERT_EQ(::chmod(env.Runtime().c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{{Bin("QXUKeyManager"), "-Hide"}}, Case{{Bin("qxukey"), "hello"}}}) {
    Program p(c.args, env.Path("refused.log"));
    const int code = p.WaitExit();
    const std::string said = ReadFile(env.Path("refused.log"));
    EXPECT_NE(code, 0) << c.args[0];
    EXPECT_NE(code, -1) << c.args[0] << " did not end by itself";
    EXPECT_NE(said.find(env.Runtime()), std::string::npos) << c.args[0] << ": " << said;
    EXPECT_NE(said.find("open to other users"), std::string::npos) << c.args[0] << ": " << said;
    std::filesystem::remove(env.Path("refused.log"));
  }
}

}  // namespace
