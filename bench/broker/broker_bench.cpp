// Hello round trips from clients through the manager's whole request path (window, queue, worker,
// request thread, dispatcher, reply lookup and send) against a bare Unix datagram round trip of the
// same sizes, in one run: p50 and p99 of one client, and the throughput of 8 concurrent clients
// against 8 concurrent clients of bare datagrams.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bare_datagram.h"
#include "broker/manager_core.h"
#include "client/connection.h"
#include "tests/support/key_path.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmup = 500;
constexpr size_t kRequest = qx::rec::kHeaderSize;
constexpr size_t kAnswer = qx::rec::kAnswerSize<qx::rec::ManagerToken>;
const std::string kKeyPath = qx::testing::KeyPath("bench");

// The manager without keys to talk to: one listed key whose context has no device, enough for Hello.
pid_t StartManager() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    qx::CManagerCore core([](const char*) { return std::make_shared<qx::CKeyContext>(); });
    core.Keys().AddKey(kKeyPath.c_str());
    static qx::CManagerCore* running = &core;
    signal(SIGTERM, [](int) { running->Stop(); });
    std::string error;
    if (!core.StartMessageWindow(&error)) _exit(1);
    (void)!write(ready[1], "r", 1);
    _exit(core.Run());
  }
  char c;
  bool ok = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  close(ready[1]);
  return ok ? pid : -1;
}

bool HelloRun(int rounds, std::vector<double>* us, int* done) {
  auto conn = qx::client::Connection::Open(1);
  if (!conn) return false;
  for (int i = 0; i < kWarmup + rounds; ++i) {
    qx::client::Request req(qx::rec::kHello);
    qx::client::Answer a;
    auto t0 = Clock::now();
    if (conn->Call(req, a, 5000) != qx::client::CallResult::kAnswered || a.status() != 0 || a.raw.size() != kAnswer)
      return false;
    auto t1 = Clock::now();
    if (i >= kWarmup && us) us->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (i >= kWarmup && done) ++*done;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10000, clients = 8;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf("usage: qxukey-bench-broker [--rounds N] [--clients N]\n"
                  "Times Hello round trips through the manager's request path from one client and from\n"
                  "several concurrent clients, against bare Unix datagram round trips, and prints p50, p99\n"
                  "and requests per second.\n");
      return 0;
    }
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(100, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--clients") && i + 1 < argc) {
      clients = std::clamp(std::atoi(argv[++i]), 1, 64);
    } else {
      std::fprintf(stderr, "qxukey-bench-broker: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  char tmpl[] = "/tmp/qxukey-bench-broker-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  setenv("QXUKEY_RUNTIME_DIR", (dir + "/rt").c_str(), 1);

  std::vector<double> bare, hello;
  bool ok = qxbench::BareDatagramRun(dir, kRequest, kAnswer, kWarmup, rounds, bare);
  const double bareMany = ok ? qxbench::BareDatagramClients(dir, kRequest, kAnswer, kWarmup, rounds, clients) : 0;
  ok = ok && bareMany > 0;
  pid_t manager = ok ? StartManager() : -1;
  ok = manager > 0 && HelloRun(rounds, &hello, nullptr);

  std::vector<int> done(static_cast<size_t>(clients), 0);
  std::atomic<bool> allOk{ok};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; ok && c < clients; ++c)
    threads.emplace_back([&, c] {
      if (!HelloRun(rounds, nullptr, &done[static_cast<size_t>(c)])) allOk = false;
    });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (manager > 0) {
    kill(manager, SIGTERM);
    int status = 0;
    waitpid(manager, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!ok || !allOk) {
    std::fprintf(stderr, "qxukey-bench-broker: a round trip failed\n");
    return 1;
  }
  long total = 0;
  for (int d : done) total += d;
  qxbench::Stats b = qxbench::Summarise(bare), h = qxbench::Summarise(hello);
  std::printf("round trips, %zu-byte request, %zu-byte answer, %d rounds per client\n", kRequest, kAnswer, rounds);
  std::printf("%-34s %10s %10s\n", "", "p50 us", "p99 us");
  std::printf("%-34s %10.1f %10.1f\n", "bare Unix datagrams", b.p50, b.p99);
  std::printf("%-34s %10.1f %10.1f\n", "hello, one client", h.p50, h.p99);
  std::printf("ratio hello / bare: p50 %.2f, p99 %.2f (goal p50 <= 1.5)\n", h.p50 / b.p50, h.p99 / b.p99);
  const double many = static_cast<double>(total) / seconds;
  std::printf("bare Unix datagrams, %d concurrent clients: %.0f round trips/s\n", clients, bareMany);
  std::printf("hello, %d concurrent clients: %.0f requests/s (goal >= 0.7 x bare; warm-up excluded from the count,"
              " not from the time)\n",
              clients, many);
  return 0;
}
