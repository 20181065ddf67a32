// Sixteen client processes at once against a manager with two emulated keys: a mix of valid requests,
// malformed records and unknown codes. Every request of a known code is answered exactly once with its
// tag (checked inside each qxukey-load), the manager survives and its memory stays flat.
// QXUKEY_LOAD_REQUESTS sets the requests per client (default 1000).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "../common/system_env.h"

namespace {

using namespace qxtest;

constexpr int kClients = 16;

long RequestsPerClient() {
  const char* v = std::getenv("QXUKEY_LOAD_REQUESTS");
  long n = v != nullptr ? std::strtol(v, nullptr, 10) : 1000;
  return n > 0 ? n : 1000;
}

// Runs kClients load processes of n requests each, at the same time, spread over both keys; the
// longest any request waited for its answer.
long RunClients(const SystemEnv& env, long n) {
  std::vector<std::unique_ptr<Program>> clients;
  std::vector<std::string> logs;
  for (int i = 0; i < kClients; ++i) {
    logs.push_back(env.Path("load-" + std::to_string(i) + ".log"));
    // The PIN comes on standard input: a file the program reads, never its command line.
    const std::string pinFile = env.Path("pin");
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "exec \"$0\" \"$@\" < \"" + pinFile + "\"", Bin("qxukey-load"),
                                     "--requests", std::to_string(n), "--key", KeyId("k1"), "--key", KeyId("k2")};
    clients.push_back(std::make_unique<Program>(args, logs.back()));
  }
  long slowest = 0;
  for (int i = 0; i < kClients; ++i) {
    // A client ends after its last answer and a second of quiet; no wall-clock bound is asserted.
    for (;;) {
      int code = clients[static_cast<size_t>(i)]->WaitExit();
      if (!clients[static_cast<size_t>(i)]->Running()) {
        const std::string log = ReadFile(logs[static_cast<size_t>(i)]);
        EXPECT_EQ(code, 0) << "client " << i << ":\n" << log;
        slowest = std::max(slowest, std::strtol(JsonField(log, "slowestMs").c_str(), nullptr, 10));
        break;
      }
    }
  }
  return slowest;
}

TEST(ManagerUnderLoad, EveryKnownRequestAnsweredOnceAndMemoryStaysFlat) {
  SystemEnv env;
  ASSERT_TRUE(env.CreateKey("k1"));
  ASSERT_TRUE(env.CreateKey("k2"));
  {
    std::ofstream pin(env.Path("pin"));
    pin << kTestPin << "\n";
  }
  ::chmod(env.Path("pin").c_str(), 0600);
  ASSERT_TRUE(env.StartEmulator({"k1", "k2"}));
  ASSERT_TRUE(env.StartManager(2)) << ReadFile(env.ManagerLog());
  const pid_t manager = env.manager->pid();

  const long perClient = RequestsPerClient();
  const long warmUp = (perClient + kClients - 1) / kClients;  // about perClient requests in all
  const long rssStart = RssKb(manager);
  long slowest = RunClients(env, warmUp);
  ASSERT_TRUE(env.manager->Running()) << ReadFile(env.ManagerLog());
  const long rssWarm = RssKb(manager);
  slowest = std::max(slowest, RunClients(env, perClient - warmUp));
  ASSERT_TRUE(env.manager->Running()) << ReadFile(env.ManagerLog());
  const long rssEnd = RssKb(manager);

  std::printf("manager RSS: start %ld kB, after %ld requests %ld kB, after %ld requests %ld kB\n", rssStart,
              warmUp * kClients, rssWarm, perClient * kClients, rssEnd);
  std::printf("longest wait for an answer: %ld ms\n", slowest);
  ASSERT_GT(rssWarm, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // Flat after warm-up: fifteen times the requests may not cost half the memory again. (Under
  // AddressSanitizer freed memory waits in quarantine, so the resident size grows by design.)
  EXPECT_LT(rssEnd, rssWarm + rssWarm / 2);
#endif

  // Both keys still serve, with nothing left reserved.
  for (const char* key : {"k1", "k2"}) {
    EXPECT_EQ(env.Q({"--key", KeyId(key), "pin-info"}).exit, 0) << key;
  }
}

}  // namespace
