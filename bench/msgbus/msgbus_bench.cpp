// Round trip of a request record (3000 bytes) and its answer (2600 bytes) between two processes over
// the window messages, against a bare Unix datagram round trip of the same sizes, in one run.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/bare_datagram.h"
#include "platform/msgbus.h"

namespace mb = qx::msgbus;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kRequest = 3000;
constexpr size_t kAnswer = 2600;
constexpr int kWarmup = 1000;

// The server of the window messages: answers each request to the client's window. lookupEach makes it
// find the client's window by class for every answer, as the request dispatcher does.
[[noreturn]] void BusServer(int ready, bool lookupEach) {
  auto w = mb::Window::Register("QXUKEY_BENCH_SERVER", "");
  if (!w) _exit(1);
  (void)!write(ready, "r", 1);
  std::vector<uint8_t> answer(kAnswer, 0x5A);
  mb::WindowRef client;
  mb::Message m;
  while (w->Receive(m, 10000)) {
    if (m.id == mb::kWmQuit) break;
    if (client.empty() || lookupEach) client = mb::FindWindow("QXUKEY_BENCH_CLIENT", "");
    mb::SendCopyData(client, 0, m.lParam, answer.data(), answer.size());
  }
  _exit(0);
}

bool BusRun(int rounds, bool lookupEach, std::vector<double>& us) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  auto client = mb::Window::Register("", "QXUKEY_BENCH_CLIENT");
  pid_t pid = fork();
  if (pid == 0) BusServer(pipefd[1], lookupEach);
  char c;
  if (!client || read(pipefd[0], &c, 1) != 1) return false;
  close(pipefd[0]);
  close(pipefd[1]);
  mb::WindowRef server = mb::FindWindow("", "QXUKEY_BENCH_SERVER");
  std::vector<uint8_t> request(kRequest, 0xA5);
  mb::Message m;
  bool ok = !server.empty();
  for (int i = 0; ok && i < kWarmup + rounds; ++i) {
    auto t0 = Clock::now();
    ok = mb::SendCopyData(server, 0, static_cast<uint64_t>(i), request.data(), request.size()) == mb::SendResult::kSent &&
         client->Receive(m, 5000) && m.data.size() == kAnswer && m.lParam == static_cast<uint64_t>(i);
    auto t1 = Clock::now();
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  mb::PostMessage(server, mb::kWmQuit, 0, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf("usage: qxukey-bench-msgbus [--rounds N]\n"
                  "Times request/answer round trips (3000/2600 bytes) between two processes over the\n"
                  "window messages and over bare Unix datagrams, and prints p50, p99 and their ratio.\n");
      return 0;
    }
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(100, std::atoi(argv[++i]));
      continue;
    }
    std::fprintf(stderr, "qxukey-bench-msgbus: unknown argument %s\n", argv[i]);
    return 2;
  }
  char tmpl[] = "/tmp/qxukey-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  setenv("QXUKEY_RUNTIME_DIR", (dir + "/rt").c_str(), 1);

  std::vector<double> bare, bus, busLookup;
  bool ok = qxbench::BareDatagramRun(dir, kRequest, kAnswer, kWarmup, rounds, bare) && BusRun(rounds, false, bus) && BusRun(rounds, true, busLookup);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!ok) {
    std::fprintf(stderr, "qxukey-bench-msgbus: a round trip failed\n");
    return 1;
  }
  qxbench::Stats b = qxbench::Summarise(bare), m = qxbench::Summarise(bus), l = qxbench::Summarise(busLookup);
  std::printf("round trip, %zu-byte request, %zu-byte answer, %d rounds\n", kRequest, kAnswer, rounds);
  std::printf("%-36s %10s %10s\n", "", "p50 us", "p99 us");
  std::printf("%-36s %10.1f %10.1f\n", "bare Unix datagrams", b.p50, b.p99);
  std::printf("%-36s %10.1f %10.1f\n", "window messages", m.p50, m.p99);
  std::printf("%-36s %10.1f %10.1f\n", "window messages, lookup per answer", l.p50, l.p99);
  std::printf("ratio window messages / bare: p50 %.2f, p99 %.2f (goal p50 <= 1.5)\n", m.p50 / b.p50, m.p99 / b.p99);
  return 0;
}
