// Faults of whole processes: a key server that dies in the middle of an operation, a manager killed
// while it holds a key's card mutex, a client that dies before its answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../common/system_env.h"

namespace {

using namespace qxtest;

constexpr char kUnexpected[] = "2148532255";  // 0x8010001F: the key failed or was pulled out

class ProcessFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.CreateKey("k1", false, true));
    ASSERT_TRUE(env_.StartEmulator({"k1"}));
    ASSERT_TRUE(env_.StartManager(1)) << ReadFile(env_.ManagerLog());
  }
  std::string Waiting() const {
    return JsonField(qxtest::Run({Bin("qxukey-emu"), "status", "k1", "--json"}).out, "waiting");
  }
  // qxukey in the background, its JSON answer in a file.
  std::unique_ptr<Program> Client(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), {Bin("qxukey"), "--json"});
    return std::make_unique<Program>(args, env_.Path(log));
  }

  SystemEnv env_;
};

// The process's connections to keys (SOCK_SEQPACKET, the virtual bus's kind); -1 when unreadable.
// Other sockets are left out: reply windows are kept in a bounded cache by design.
int KeyConnections(pid_t pid) {
  std::set<std::string> seqpacket;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // Num RefCount Protocol Flags Type St Inode Path
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode && type == "0005")
      seqpacket.insert("socket:[" + inode + "]");
  }
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    if (seqpacket.count(std::filesystem::read_symlink(it->path(), linkError).string()) != 0) ++n;
  }
  return ec ? -1 : n;
}

// After k1 failed: the manager has dropped it (dispatch result 1 for it) and serves k2 alone.
void ExpectFirstKeyGoneAndSecondServed(const SystemEnv& env) {
  Result next;
  EXPECT_TRUE(Eventually([&] {
    next = env.Q({"--key", KeyId("k1"), "pin-info"});
    return JsonField(next.out, "dispatch") == "1";
  })) << next.out;
  EXPECT_EQ(next.exit, 5);
  EXPECT_EQ(env.Q({"--key", KeyId("k2"), "pin-info"}).exit, 0);
  EXPECT_EQ(JsonField(env.Q({"list"}).out, "count"), "1");
}

// The key stops answering in the middle of a signature and its server dies, leaving its socket behind
// with no file event. The signature fails, the manager drops the key (the next request for it gets
// dispatch result 1) and serves on with the other key, which a second server shares the bus folder
// for; a new server brings the first key back.
TEST(KeyServerDying, DuringASignatureGivesTheFailureThenNoKeyAndTheOtherKeyIsServed) {
  SystemEnv env;
  ASSERT_TRUE(env.CreateKey("k1", false, true));
  ASSERT_TRUE(env.CreateKey("k2"));
  const std::string otherRuntime = env.Path("run2");
  ASSERT_EQ(::mkdir((env.Runtime() + "/hidbus").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(otherRuntime.c_str(), 0700), 0);
  ASSERT_EQ(::symlink((env.Runtime() + "/hidbus").c_str(), (otherRuntime + "/hidbus").c_str()), 0);
  env.emulator = std::make_unique<Program>(std::vector<std::string>{Bin("qxukey-emu"), "serve", "k1"}, env.EmulatorLog());
  Program other({"/bin/sh", "-c", "QXUKEY_RUNTIME_DIR=\"$0\" exec \"$1\" serve k2", otherRuntime, Bin("qxukey-emu")},
                env.Path("emu2.log"));
  ASSERT_TRUE(Eventually([&] { return env.Plugged("k1") && env.Plugged("k2"); })) << ReadFile(env.Path("emu2.log"));
  ASSERT_TRUE(env.StartManager(2)) << ReadFile(env.ManagerLog());

  // The signature goes to the key without a verification of its run: the key stops before it answers
  // either way.
  const int connections = KeyConnections(env.manager->pid());
  ASSERT_GT(connections, 0);
  env.emulator->Kill(SIGSTOP);
  Program sign({Bin("qxukey"), "--json", "--key", KeyId("k1"), "sign", "QXUKEY-RSA", "--hex",
                std::string(70, 'a')},
               env.Path("sign.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(sign.Running()) << "the signature ended while the key could not answer";
  env.emulator->Kill(SIGKILL);
  EXPECT_EQ(sign.WaitExit(), 1);
  EXPECT_EQ(JsonField(ReadFile(env.Path("sign.log")), "status"), kUnexpected) << ReadFile(env.Path("sign.log"));
  ASSERT_TRUE(env.Plugged("k1")) << "the killed server's socket is the case under test";

  ExpectFirstKeyGoneAndSecondServed(env);

  env.emulator = std::make_unique<Program>(std::vector<std::string>{Bin("qxukey-emu"), "serve", "k1"}, env.EmulatorLog());
  EXPECT_TRUE(Eventually([&] { return env.Q({"--key", KeyId("k1"), "pin-info"}).exit == 0; }));
  EXPECT_TRUE(env.manager->Running()) << ReadFile(env.ManagerLog());
  // The dead key's connections went with it: with both keys back, the manager holds what it held.
  int now = -1;
  EXPECT_TRUE(Eventually([&] { return (now = KeyConnections(env.manager->pid())) == connections; }))
      << now << " key connections, " << connections << " before";
}

// The key is pulled out while it works on an RSA key pair: the operation fails, the manager drops the
// key (the next request for it gets dispatch result 1) and serves the other key.
TEST(KeyPulled, DuringAnOperationGivesTheFailureThenNoKeyAndTheOtherKeyIsServed) {
  SystemEnv env;
  ASSERT_TRUE(env.CreateKey("k1"));
  ASSERT_TRUE(env.CreateKey("k2"));
  ASSERT_TRUE(env.StartEmulator({"k1", "k2"}));
  ASSERT_TRUE(env.StartManager(2)) << ReadFile(env.ManagerLog());
  ASSERT_EQ(env.Q({"--key", KeyId("k1"), "create-container", "C1"}).exit, 0);
  // Each generation verifies the PIN in its own run, from this file.
  const std::string pinFile = env.Path("pin.txt");
  std::ofstream(pinFile) << kTestPin << "\n";

  // The emulated key generates as fast as OpenSSL does, which is sometimes sooner than the pull
  // after the test sees it start: then the key answered before it went, which is no fault, and the
  // pull is tried again on a new generation.
  int exit = 0;
  std::string log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string logPath = env.Path("gen" + std::to_string(attempt) + ".log");
    Program gen({Bin("qxukey"), "--json", "--pin-stdin", "--key", KeyId("k1"), "gen-rsa", "C1", "--bits", "2048",
                 "--verify"},
                logPath, pinFile);
    ASSERT_TRUE(Eventually([&] {
      return JsonField(qxtest::Run({Bin("qxukey-emu"), "status", "k1", "--json"}).out, "waiting") == "generating";
    }));
    ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "unplug", "k1"}).exit, 0);
    exit = gen.WaitExit();
    log = ReadFile(logPath);
    if (exit != 0 || JsonField(log, "status") != "0") break;
    ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "plug", "k1"}).exit, 0);
    ASSERT_TRUE(Eventually([&] { return env.Q({"--key", KeyId("k1"), "pin-info"}).exit == 0; }));
  }
  EXPECT_EQ(exit, 1);
  // The key's failed command, or, when the manager saw the key leave first, the end it gives every
  // wait on a key that left (cancelled).
  const std::string status = JsonField(log, "status");
  EXPECT_TRUE(status == kUnexpected || status == "2148532334") << log;

  ExpectFirstKeyGoneAndSecondServed(env);
  EXPECT_TRUE(env.manager->Running()) << ReadFile(env.ManagerLog());
}

TEST_F(ProcessFaults, ManagerKilledWhileHoldingTheCardMutexLeavesTheKeyUsable) {
  // A keypad verification holds the key's card mutex until the customer types. Its answer can never
  // come: the client ends at its own time-out, which need not be long.
  auto verify = Client({"--timeout", "10000", "verify-pin", "--keypad"}, "verify.log");
  ASSERT_TRUE(Eventually([&] { return Waiting() == "keypad-verify"; })) << Waiting();
  env_.manager->Kill(SIGKILL);
  EXPECT_EQ(env_.manager->WaitExit(), -1);
  EXPECT_NE(verify->WaitExit(), 0);

  // A new manager takes the abandoned mutex for its initial read of the key and serves it.
  ASSERT_TRUE(env_.StartManager(1)) << ReadFile(env_.ManagerLog());
  Result info = env_.Q({"pin-info"});
  EXPECT_EQ(info.exit, 0) << info.out;
  EXPECT_EQ(env_.Q({"--pin-stdin", "verify-pin"}, std::string(kTestPin) + "\n").exit, 0);
}

TEST_F(ProcessFaults, ClientThatDiesBeforeItsAnswerLeavesTheManagerServing) {
  auto verify = Client({"verify-pin", "--keypad"}, "verify.log");
  ASSERT_TRUE(Eventually([&] { return Waiting() == "keypad-verify"; })) << Waiting();
  verify->Kill(SIGKILL);
  EXPECT_EQ(verify->WaitExit(), -1);
  // The answer now goes to a window that is gone.
  ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "keypad", "k1"}, std::string(kTestPin) + "\n").exit, 0);
  ASSERT_TRUE(Eventually([&] { return Waiting() == "none"; }));

  Result info = env_.Q({"pin-info"});
  EXPECT_EQ(info.exit, 0) << info.out;
  EXPECT_EQ(env_.Q({"--pin-stdin", "verify-pin"}, std::string(kTestPin) + "\n").exit, 0);
  EXPECT_TRUE(env_.manager->Running());
}

}  // namespace
