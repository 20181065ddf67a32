// Wall time of a key context's initial read (authentication, texts, containers, two certificates)
// of an emulated key, beside the sum of the waits that the key protocol itself imposes for the same
// commands (settle delays and busy polls). The clock records every wait and really sleeps it; the
// difference is what the host stack, the card mutex and the key's own work add.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "keys/key_context.h"
#include "keys/key_operations.h"
#include "emulator/emulated_device.h"
#include "emulator/test_ca.h"
#include "emulator/virtual_key.h"
#include "base/clock.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace {

class RecordingClock : public qx::IClock {
 public:
  uint64_t NowMs() override {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  void SleepMs(uint32_t ms) override {
    waited_ += ms;
    ++sleeps_;
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    slept_ += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  }
  uint64_t Take() { return waited_.exchange(0); }
  // Microseconds the sleeps really took: above the waits asked for when the machine is busy.
  uint64_t TakeSleptUs() { return slept_.exchange(0); }
  uint64_t TakeSleeps() { return sleeps_.exchange(0); }

 private:
  std::atomic<uint64_t> waited_{0};
  std::atomic<uint64_t> slept_{0};
  std::atomic<uint64_t> sleeps_{0};
};

struct Setup {
  std::string dir;
  std::shared_ptr<qx::emu::VirtualKey> key;
  qx::emu::EmulatedBackend backend;
  std::string path;
  bool ok = false;
};

// A key with one container holding two RSA pairs, each with its certificate.
Setup& Prepare() {
  static Setup s;
  static bool done = [] {
    char tmpl[] = "/tmp/qxukey-bench-keyops-XXXXXX";
    s.dir = ::mkdtemp(tmpl);
    ::chmod(s.dir.c_str(), 0700);
    ::setenv("QXUKEY_RUNTIME_DIR", s.dir.c_str(), 1);
    ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
    qx::KeySettings settings;
    std::string error;
    if (!qx::LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), settings, error)) return false;
    qx::emu::CreateOptions options;
    options.name = "bench";
    options.label = "Bench key";
    options.pin = "24681357";
    options.withCerts = true;
    options.caFolder = s.dir;
    const std::string file = s.dir + "/bench.key";
    if (!qx::emu::VirtualKey::Create(file, options, settings, error)) return false;
    s.key = qx::emu::VirtualKey::Load(file, settings, error);
    if (!s.key) return false;
    s.backend.Plug(s.key);
    qx::hid::SetBackend(&s.backend);
    s.path = qx::emu::VirtualDevicePath(s.key->Name());
    // Leave the RSA container with its two certificates.
    auto ctx = qx::CKeyContext::Build(s.path.c_str());
    return qx::keyops::DeleteContainer(*ctx, qx::emu::kSm2ContainerName) == qx::kOk;
  }();
  s.ok = done;
  return s;
}

void InitialRead(benchmark::State& state) {
  Setup& s = Prepare();
  if (!s.ok) {
    state.SkipWithError("cannot make the emulated key");
    return;
  }
  RecordingClock clock;
  qx::ScopedClock scope(&clock);
  double waits = 0, wall = 0, slept = 0, sleeps = 0;
  for (auto _ : state) {
    clock.Take();
    clock.TakeSleptUs();
    clock.TakeSleeps();
    auto start = std::chrono::steady_clock::now();
    auto ctx = qx::CKeyContext::Build(s.path.c_str());
    auto end = std::chrono::steady_clock::now();
    waits += static_cast<double>(clock.Take());
    slept += static_cast<double>(clock.TakeSleptUs()) / 1000.0;
    sleeps += static_cast<double>(clock.TakeSleeps());
    wall += std::chrono::duration<double, std::milli>(end - start).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (ctx->Containers().Count() != 1) state.SkipWithError("the key was not read");
    ctx.reset();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["protocol_waits_ms"] = waits / n;
  state.counters["wall_ms"] = wall / n;
  state.counters["over_waits_pct"] = waits > 0 ? (wall - waits) / waits * 100.0 : 0;
  // What the sleeps themselves overran, and what is left for the host stack and the key's work.
  state.counters["sleep_overrun_ms"] = (slept - waits) / n;
  state.counters["outside_sleeps_ms"] = (wall - slept) / n;
  state.counters["waits"] = sleeps / n;
}

BENCHMARK(InitialRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
