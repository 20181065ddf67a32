// Many clients on one key: several processes, each with several threads, take the same named mutex
// (a key's card mutex) over and over, hold it for a short operation and let it go. Each acquisition's
// wait is timed; the longest wait is set beside the mean. A mutex that serves its waiters in order
// keeps the longest near the mean (every waiter waits for the others once); one that lets a waiter
// be passed over again and again shows a longest wait many times the mean.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_mutex.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  double sumUs = 0;
  double maxUs = 0;
  long count = 0;
  bool ok = true;
};

// One process's threads; the process's total goes to out (shared memory).
void RunProcess(int threads, int rounds, int holdUs, Result* out) {
  std::vector<Result> per(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      Result& r = per[static_cast<size_t>(t)];
      bool existed = false;
      auto m = qx::NamedMutex::Create("MUTEX_CARD_BENCH", &existed);
      if (!m) {
        r.ok = false;
        return;
      }
      for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        auto w = m->Lock();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (w != qx::NamedMutex::WaitResult::kAcquired && w != qx::NamedMutex::WaitResult::kAbandoned) {
          r.ok = false;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(holdUs));
        m->Unlock();
        r.sumUs += us;
        r.maxUs = std::max(r.maxUs, us);
        ++r.count;
      }
    });
  for (auto& t : ts) t.join();
  for (const Result& r : per) {
    out->sumUs += r.sumUs;
    out->maxUs = std::max(out->maxUs, r.maxUs);
    out->count += r.count;
    out->ok = out->ok && r.ok;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int processes = 4, threads = 4, rounds = 200, holdUs = 100;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf("usage: qxukey-bench-mutex [--processes N] [--threads N] [--rounds N] [--hold-us N]\n"
                  "Times the waits for one named mutex taken over and over by N processes of N threads,\n"
                  "each holding it for a short while, and prints the mean and the longest wait.\n");
      return 0;
    }
    int* target = !std::strcmp(argv[i], "--processes") ? &processes
                  : !std::strcmp(argv[i], "--threads")  ? &threads
                  : !std::strcmp(argv[i], "--rounds")   ? &rounds
                  : !std::strcmp(argv[i], "--hold-us")  ? &holdUs
                                                        : nullptr;
    if (target == nullptr || i + 1 == argc) {
      std::fprintf(stderr, "qxukey-bench-mutex: unknown argument %s\n", argv[i]);
      return 2;
    }
    *target = std::clamp(std::atoi(argv[++i]), 1, 100000);
  }
  char tmpl[] = "/tmp/qxukey-bench-mutex-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  setenv("QXUKEY_RUNTIME_DIR", (dir + "/rt").c_str(), 1);

  auto* results = static_cast<Result*>(
      mmap(nullptr, sizeof(Result) * processes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (results == MAP_FAILED) return 1;
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    new (&results[p]) Result();
    pid_t pid = fork();
    if (pid == 0) {
      RunProcess(threads, rounds, holdUs, &results[p]);
      _exit(0);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  Result all;
  for (int p = 0; p < processes; ++p) {
    all.sumUs += results[p].sumUs;
    all.maxUs = std::max(all.maxUs, results[p].maxUs);
    all.count += results[p].count;
    all.ok = all.ok && results[p].ok;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!ok || !all.ok || all.count == 0) {
    std::fprintf(stderr, "qxukey-bench-mutex: an acquisition failed\n");
    return 1;
  }
  const int waiters = processes * threads;
  std::printf("one named mutex, %d processes x %d threads, %d rounds each, held %d us\n", processes, threads, rounds,
              holdUs);
  std::printf("wait mean %.0f us, longest %.0f us, longest / mean %.1f (in order of arrival: about 1; bound %d x "
              "the hold)\n",
              all.sumUs / static_cast<double>(all.count), all.maxUs,
              all.maxUs / (all.sumUs / static_cast<double>(all.count)), waiters);
  return 0;
}
