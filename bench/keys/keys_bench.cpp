// Requests per second of a real manager serving 1, 2 and 4 emulated keys: qxukey-emu serve with four
// keys, QXUKeyManager without windows, and client threads of this process sending GetPinInfo spread
// evenly over the first N keys. Each key works one operation at a time (its card mutex), so the
// throughput should grow with the number of keys.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/spawn.h"
#include "client/connection.h"
#include "tests/paths/test_paths.h"

using Clock = std::chrono::steady_clock;
using qxbench::Spawn;
using qxbench::Stop;
using qxbench::Wait;

namespace {

constexpr int kMaxKeys = 4;

std::string Bin(const std::string& name) { return qxtest::BinPath() + "/" + name; }
std::string KeyName(int i) { return "bench" + std::to_string(i + 1); }
std::string KeyId(int i) { return "hid\\vid_0925&pid_1234\\emu&" + KeyName(i); }

// One client thread: GetPinInfo on its key until the deadline; the count of answered requests.
void Client(const std::string& keyId, Clock::time_point end, std::atomic<long>& done, std::atomic<bool>& ok) {
  auto conn = qx::client::Connection::Open(qx::client::Connection::DefaultSession());
  if (!conn) {
    ok = false;
    return;
  }
  while (Clock::now() < end) {
    qx::client::Request r(qx::rec::kGetPinInfo);
    r.SetKeyId(keyId);
    qx::client::Answer a;
    if (conn->Call(r, a, 10000) != qx::client::CallResult::kAnswered || a.dispatchResult != 0 || a.status() != 0) {
      ok = false;
      return;
    }
    ++done;
  }
}

double Rate(int keys, int clientsPerKey, double seconds, bool& ok) {
  std::atomic<long> done{0};
  std::atomic<bool> allOk{true};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < keys; ++k)
    for (int c = 0; c < clientsPerKey; ++c) threads.emplace_back(Client, KeyId(k), end, std::ref(done), std::ref(allOk));
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  ok = ok && allOk;
  return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int clientsPerKey = 2;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf("usage: qxukey-bench-keys [--seconds S] [--clients-per-key N]\n"
                  "Starts qxukey-emu serve with four emulated keys and QXUKeyManager in a private folder and\n"
                  "measures GetPinInfo requests per second spread over 1, 2 and 4 keys.\n");
      return 0;
    }
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::clamp(std::atof(argv[++i]), 0.5, 600.0);
    } else if (!std::strcmp(argv[i], "--clients-per-key") && i + 1 < argc) {
      clientsPerKey = std::clamp(std::atoi(argv[++i]), 1, 16);
    } else {
      std::fprintf(stderr, "qxukey-bench-keys: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  char tmpl[] = "/tmp/qxukey-bench-keys-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  mkdir((dir + "/run").c_str(), 0700);
  mkdir((dir + "/data").c_str(), 0700);
  setenv("QXUKEY_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("QXUKEY_DATA_DIR", (dir + "/data").c_str(), 1);
  setenv("HOME", dir.c_str(), 1);  // the manager registers its PKCS#11 module in $HOME/.pki/nssdb
  setenv("QT_QPA_PLATFORM", "offscreen", 1);

  bool ok = true;
  for (int k = 0; ok && k < kMaxKeys; ++k)
    ok = Wait(Spawn({Bin("qxukey-emu"), "create", KeyName(k), "--pin"}, "24681357\n")) == 0;
  pid_t emu = ok ? Spawn({Bin("qxukey-emu"), "serve"}) : -1;
  for (int i = 0; ok && i < 1000; ++i) {
    bool all = true;
    for (int k = 0; k < kMaxKeys; ++k) all = all && std::filesystem::exists(dir + "/run/hidbus/" + KeyName(k) + ".key");
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t manager = emu > 0 ? Spawn({Bin("QXUKeyManager"), "-Hide"}) : -1;
  // Ready when the last key answers.
  bool ready = false;
  for (int i = 0; manager > 0 && !ready && i < 300; ++i) {
    auto conn = qx::client::Connection::Open(1);
    qx::client::Request r(qx::rec::kGetPinInfo);
    r.SetKeyId(KeyId(kMaxKeys - 1));
    qx::client::Answer a;
    ready = conn && conn->Call(r, a, 1000) == qx::client::CallResult::kAnswered && a.dispatchResult == 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ok = ok && ready;

  double rate[kMaxKeys + 1] = {};
  const int counts[] = {1, 2, 4};
  if (ok) Rate(1, clientsPerKey, 0.5, ok);  // warm-up
  for (int n : counts) {
    if (ok) rate[n] = Rate(n, clientsPerKey, seconds, ok);
  }
  Stop(manager);
  Stop(emu);
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "qxukey-bench-keys: a request failed or the system did not start\n");
    return 1;
  }
  std::printf("GetPinInfo through QXUKeyManager, %d client threads per key, %.1f s each\n", clientsPerKey, seconds);
  std::printf("%-10s %14s %12s\n", "keys", "requests/s", "x one key");
  for (int n : counts) std::printf("%-10d %14.0f %12.2f\n", n, rate[n], rate[n] / rate[1]);
  std::printf("goal: four keys >= 3.6 x one key\n");
  return 0;
}
