// A bank page's signature through qxukey-web (a sign request on the host's pipes, as the browser
// sends it, to its answer) beside the same signature through the client library (ReserveKey,
// ShowTransaction, VerifyPin on the keypad, RsaSign, ReleaseKey), alternating on one emulated key
// with a running QXUKeyManager. The bench is the customer: it confirms the transaction and types the
// PIN the moment the key asks, for both. Goal: at most 1.1 x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/spawn.h"
#include "client/connection.h"
#include "emulator/bus_server.h"
#include "tests/paths/test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace qx;

constexpr char kPin[] = "24681357";
constexpr char kKeyName[] = "bench";
constexpr char kOrigin[] = "https://bank.example";
const std::string kKeyId = std::string("hid\\vid_0925&pid_1234\\emu&") + kKeyName;
const std::string kDocument =
    "<SignData><TradeType name=\"转账汇款\"/><Fields><Field name=\"收款人：\">张三</Field>"
    "<Field name=\"金额：\">100.00元</Field></Fields></SignData>";

std::string Bin(const std::string& name) { return qxtest::BinPath() + "/" + name; }

// The emulator, the manager and the hosts' settings in a private folder, for the whole run.
struct System {
  std::string dir;
  pid_t emulator = -1, manager = -1;
  bool ready = false;

  System() {
    char tmpl[] = "/tmp/qxukey-bench-web-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    mkdir((dir + "/run").c_str(), 0700);
    mkdir((dir + "/data").c_str(), 0700);
    setenv("QXUKEY_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("QXUKEY_DATA_DIR", (dir + "/data").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (qxbench::Wait(qxbench::Spawn({Bin("qxukey-emu"), "create", kKeyName, "--pin", "--with-certs"}, "24681357\n")) != 0)
      return;
    emulator = qxbench::Spawn({Bin("qxukey-emu"), "serve"});
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir + "/run/hidbus/" + kKeyName + ".key"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    manager = qxbench::Spawn({Bin("QXUKeyManager"), "-Hide"});
    std::ofstream(dir + "/QXUKeyConfig.ini") << "[BANK]\nURL=" << kOrigin << "/\n[DEVICES]\nVIRTUAL=1\n";
    setenv("QXUKEY_CONFIG", (dir + "/QXUKeyConfig.ini").c_str(), 1);
    auto conn = client::Connection::Open(client::Connection::DefaultSession());
    for (int i = 0; conn && !ready && i < 300; ++i) {
      client::Request r(rec::kGetPinInfo);
      r.SetKeyId(kKeyId);
      client::Answer a;
      ready = conn->Call(r, a, 1000) == client::CallResult::kAnswered && a.dispatchResult == 0;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~System() {
    qxbench::Stop(manager);
    qxbench::Stop(emulator);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

System* sys = nullptr;

// The customer at the key: presses confirm once the key has armed it and types the PIN once the key
// waits for it, through the emulator's control socket, as fast as the key asks.
class Customer {
 public:
  Customer() : thread_([this] { Run(); }) {}
  ~Customer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    const std::string runtime = sys->dir + "/run";
    while (!stop_) {
      std::string reply;
      bool reached = false;
      if (emu::ControlRequest(runtime, std::string("status ") + kKeyName, reply, reached)) {
        const Json st = Json::parse(reply, nullptr, false);
        if (st.is_object()) {
          const Json armed = st.value("buttons_armed", Json::array());
          if (std::find(armed.begin(), armed.end(), "confirm") != armed.end()) {
            emu::ControlRequest(runtime, std::string("press ") + kKeyName + " confirm", reply, reached);
          } else if (st.value("waiting", "") == "keypad-verify") {
            emu::ControlRequest(runtime, std::string("keypad ") + kKeyName + " " + kPin, reply, reached);
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// qxukey-web on pipes, as a browser port.
class Host {
 public:
  Host() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {Bin("qxukey-web"), "chrome-extension://bench/"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Host() {
    close(to_);
    close(from_);
    qxbench::Wait(pid_);
  }
  Json Ask(const Json& request) {
    const std::string body = Json{{"origin", kOrigin}, {"request", request}}.dump();
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &n, 4);
    frame += body;
    if (write(to_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return Json();
    uint32_t len = 0;
    if (!Read(&len, 4)) return Json();
    std::string answer(len, '\0');
    if (len > (1u << 20) || !Read(answer.data(), len)) return Json();
    return Json::parse(answer, nullptr, false);
  }

 private:
  bool Read(void* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return false;
      const ssize_t r = read(from_, static_cast<char*>(buf) + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

template <typename Body>
bool Ask(client::Connection& c, client::Request r, int timeoutMs, Body* out = nullptr) {
  r.SetKeyId(kKeyId);
  client::Answer a;
  if (c.Call(r, a, timeoutMs, 500) != client::CallResult::kAnswered || a.status() != kOk) return false;
  return out == nullptr || a.GetBody(*out);
}

const uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// What the host does at the key, through the client library.
bool ClientSignature(client::Connection& c) {
  rec::TransactionText t{};
  std::memcpy(t.data, kDocument.data(), kDocument.size());
  t.length = static_cast<uint32_t>(kDocument.size());
  rec::RsaData in{};
  std::strcpy(in.name, "QXUKEY-RSA");
  in.keySpec = kKeySpecSignature;
  std::memcpy(in.data, kSha256Info, sizeof kSha256Info);
  SHA256(reinterpret_cast<const uint8_t*>(kDocument.data()), kDocument.size(), in.data + sizeof kSha256Info);
  in.length = sizeof kSha256Info + SHA256_DIGEST_LENGTH;
  rec::RsaResult out{};
  const bool ok = Ask<int>(c, client::Request(rec::kReserveKey), 15000) &&
                  Ask<int>(c, client::Request(rec::kShowTransaction, t), 600000) &&
                  Ask<rec::TriesLeft>(c, client::Request(rec::kVerifyPin, rec::PinBlock{}), 180000) &&
                  Ask(c, client::Request(rec::kRsaSign, in), 60000, &out) && out.length == 256;
  return Ask<int>(c, client::Request(rec::kReleaseKey), 15000) && ok;
}

void BM_TransactionSignature(benchmark::State& state) {
  Customer customer;
  Host host;
  auto conn = client::Connection::Open(client::Connection::DefaultSession());
  std::string sha1;
  const Json list = host.Ask(Json{{"id", 0}, {"type", "list"}});
  if (list.is_object() && list.contains("keys"))
    for (const Json& k : list["keys"])
      for (const Json& c : k["certificates"])
        if (c["container"] == "QXUKEY-RSA" && c["key_spec"] == 2) sha1 = c["sha1"];
  int id = 1;
  auto hostSignature = [&] {
    const Json a = host.Ask(Json{{"id", ++id}, {"type", "sign"}, {"certificate", {{"sha1", sha1}}},
                                 {"document", kDocument}, {"algorithm", "rsa-sha256"}});
    return a.is_object() && a.value("ok", false);
  };
  // Warm both paths: the manager's threads, the key's files, the connections.
  bool ok = sys->ready && conn && !sha1.empty() && ClientSignature(*conn) && hostSignature();
  std::vector<double> viaClient, viaHost;
  for (auto _ : state) {
    if (!ok) break;
    auto t0 = Clock::now();
    ok = ClientSignature(*conn);
    auto t1 = Clock::now();
    ok = ok && hostSignature();
    auto t2 = Clock::now();
    viaClient.push_back(Ms(t0, t1));
    viaHost.push_back(Ms(t1, t2));
  }
  if (!ok) {
    state.SkipWithError("a signature failed");
    return;
  }
  state.counters["client_ms"] = Median(viaClient);
  state.counters["host_ms"] = Median(viaHost);
  state.counters["ratio"] = Median(viaHost) / Median(viaClient);
}

BENCHMARK(BM_TransactionSignature)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  System system;
  sys = &system;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
