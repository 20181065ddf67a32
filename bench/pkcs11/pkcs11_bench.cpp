// The PKCS#11 module against the client library it is built on, one emulated key (four certificates)
// and a running QXUKeyManager:
//  - a SHA-256 RSA signature through the module (C_SignInit, the per-signature C_Login, C_Sign) beside
//    the same signature through the client library (VerifyPin, RsaSign), alternating, so that both
//    see the same machine; goal: at most 1.05 x;
//  - C_Initialize to the first certificate found (and C_Finalize) beside the manager's requests that
//    it needs, sent through the client library;
//  - a TLS 1.2 handshake with client authentication that NSS's tstclnt makes with the key (timed by
//    the server in this process, from the connection to the handshake's end) beside the key's own
//    signature (the PIN on the keypad, then the signature, through the client library): both wait for
//    the same keypad hand; goal: at most 1.2 x.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/sha.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>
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

#include "../common/spawn.h"
#include "client/connection.h"
#include "client/pin_block.h"
#include "emulator/bus_server.h"
#include "fourth_certificate.h"
#include "tls_server.h"
#include "tests/paths/test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qx;

constexpr char kPin[] = "24681357";
constexpr char kKeyName[] = "bench";
const std::string kKeyId = std::string("hid\\vid_0925&pid_1234\\emu&") + kKeyName;

std::string Bin(const std::string& name) { return qxtest::BinPath() + "/" + name; }

// The emulator and the manager in a private folder, for the whole run.
struct System {
  std::string dir;
  pid_t emulator = -1, manager = -1;
  bool ready = false;

  System() {
    char tmpl[] = "/tmp/qxukey-bench-pkcs11-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    mkdir((dir + "/run").c_str(), 0700);
    mkdir((dir + "/data").c_str(), 0700);
    setenv("QXUKEY_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("QXUKEY_DATA_DIR", (dir + "/data").c_str(), 1);
    setenv("QXUKEY_KEYS", Bin("qxukey-keys.ini").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string error;
    const pid_t create = qxbench::Spawn({Bin("qxukey-emu"), "create", kKeyName, "--pin", "--with-certs"}, "24681357\n");
    if (qxbench::Wait(create) != 0 ||
        !qxbench::AddFourthCertificate(dir + "/data/emulator", kKeyName, error)) {
      std::fprintf(stderr, "qxukey-bench-pkcs11: the key was not made: %s\n", error.c_str());
      return;
    }
    emulator = qxbench::Spawn({Bin("qxukey-emu"), "serve"});
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir + "/run/hidbus/" + kKeyName + ".key"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    manager = qxbench::Spawn({Bin("QXUKeyManager"), "-Hide"});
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

CK_FUNCTION_LIST* Module() {
  static CK_FUNCTION_LIST* f = [] {
    void* h = dlopen(qxtest::Pkcs11ModuleFile().c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(h, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* list = nullptr;
    if (get) get(&list);
    return list;
  }();
  return f;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// One request through the client library; false unless it ran with status 0.
template <typename Body>
bool Ask(client::Connection& c, client::Request r, Body* out = nullptr) {
  r.SetKeyId(kKeyId);
  client::Answer a;
  if (c.Call(r, a, 30000) != client::CallResult::kAnswered || a.status() != kOk) return false;
  return out == nullptr || a.GetBody(*out);
}

const uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const char kData[] = "transfer 100 CNY to account 6222 0200 1234 5678";

// The PIN (a block from the caller, or an empty one: the key's keypad), then the signature, through the
// client library.
bool ClientSignature(client::Connection& c, bool keypad = false) {
  rec::PinBlock block{};
  if (!keypad && !client::EncryptPinBlock(kPin, block)) return false;
  rec::RsaData in{};
  std::strcpy(in.name, "QXUKEY-RSA");
  in.keySpec = kKeySpecSignature;
  std::memcpy(in.data, kSha256Info, sizeof kSha256Info);
  SHA256(reinterpret_cast<const uint8_t*>(kData), sizeof kData - 1, in.data + sizeof kSha256Info);
  in.length = sizeof kSha256Info + SHA256_DIGEST_LENGTH;
  rec::RsaResult out{};
  return Ask<rec::TriesLeft>(c, client::Request(rec::kVerifyPin, block)) &&
         Ask(c, client::Request(rec::kRsaSign, in), &out) && out.length == 256;
}

bool ModuleSignature(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_BYTE sig[256];
  CK_ULONG n = sizeof sig;
  return f->C_SignInit(s, &m, key) == CKR_OK &&
         f->C_Login(s, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 8) == CKR_OK &&
         f->C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(kData)), sizeof kData - 1, sig, &n) == CKR_OK &&
         n == 256;
}

// The first slot with a token, a session on it, and the first certificate found.
bool FirstCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE& s, CK_OBJECT_HANDLE& cert) {
  CK_ULONG n = 0;
  if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) return false;
  std::vector<CK_SLOT_ID> slots(n);
  if (f->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK ||
      f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
    return false;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  CK_ULONG found = 0;
  return f->C_FindObjectsInit(s, &t, 1) == CKR_OK && f->C_FindObjects(s, &cert, 1, &found) == CKR_OK && found == 1 &&
         f->C_FindObjectsFinal(s) == CKR_OK;
}

void BM_Signature(benchmark::State& state) {
  CK_FUNCTION_LIST* f = Module();
  auto conn = client::Connection::Open(client::Connection::DefaultSession());
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE cert = 0, key = 0;
  bool ok = sys->ready && f && conn && f->C_Initialize(nullptr) == CKR_OK && FirstCertificate(f, s, cert) &&
            f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 8) == CKR_OK;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>("QXUKEY-RSA"), 10}};
  CK_ULONG found = 0;
  ok = ok && f->C_FindObjectsInit(s, t, 2) == CKR_OK && f->C_FindObjects(s, &key, 1, &found) == CKR_OK && found == 1 &&
       f->C_FindObjectsFinal(s) == CKR_OK;
  // Warm both paths: the manager's threads, the key's files, the connections.
  ok = ok && ClientSignature(*conn) && ModuleSignature(f, s, key);
  std::vector<double> viaClient, viaModule;
  for (auto _ : state) {
    if (!ok) break;
    auto t0 = Clock::now();
    ok = ClientSignature(*conn);
    auto t1 = Clock::now();
    ok = ok && ModuleSignature(f, s, key);
    auto t2 = Clock::now();
    viaClient.push_back(Ms(t0, t1));
    viaModule.push_back(Ms(t1, t2));
  }
  if (f) f->C_Finalize(nullptr);
  if (!ok) {
    state.SkipWithError("a signature failed");
    return;
  }
  state.counters["client_ms"] = Median(viaClient);
  state.counters["module_ms"] = Median(viaModule);
  state.counters["ratio"] = Median(viaModule) / Median(viaClient);
}

// The manager's requests the module sends to find the key's objects: the key list, the containers,
// each pair's public key and certificate.
bool ManagerRequests(client::Connection& c, int& count) {
  count = 0;
  rec::KeyListInfo keys{};
  if (!Ask(c, client::Request(rec::kEnumKeys, rec::ListQuery{1, 0}), &keys) || keys.count != 1 ||
      !Ask(c, client::Request(rec::kEnumKeys, rec::ListQuery{0, 0}), &keys))
    return false;
  rec::ContainerInfo info{};
  if (!Ask(c, client::Request(rec::kEnumContainers, rec::ListQuery{1, 0}), &info)) return false;
  count = 3;
  const uint32_t containers = info.count;
  for (uint32_t i = 0; i < containers; ++i) {
    if (!Ask(c, client::Request(rec::kEnumContainers, rec::ListQuery{0, i}), &info)) return false;
    ++count;
    for (uint32_t keySpec : {kKeySpecSignature, kKeySpecExchange}) {
      const bool present = keySpec == kKeySpecSignature ? info.sigKey : info.exKey;
      const bool cert = keySpec == kKeySpecSignature ? info.sigCert : info.exCert;
      const uint16_t alg = keySpec == kKeySpecSignature ? info.sigAlg : info.exAlg;
      if (!present) continue;
      rec::ContainerKey k{};
      std::memcpy(k.name, info.name, sizeof k.name);
      k.keySpec = keySpec;
      rec::RsaPublicKey rsa{};
      rec::EccPoint ecc{};
      const bool exported = (alg == kAlgRsaSign || alg == kAlgRsaKeyx)
                                ? Ask(c, client::Request(rec::kExportRsaPublicKey, k), &rsa)
                                : Ask(c, client::Request(rec::kExportEccPublicKey, k), &ecc);
      rec::CertificateOut der{};
      if (!exported || (cert && !Ask(c, client::Request(rec::kReadCertificate, k), &der))) return false;
      count += cert ? 2 : 1;
    }
  }
  return true;
}

void BM_FirstObject(benchmark::State& state) {
  CK_FUNCTION_LIST* f = Module();
  auto conn = client::Connection::Open(client::Connection::DefaultSession());
  bool ok = sys->ready && f && conn;
  int requests = 0;
  std::vector<double> viaModule, viaRequests;
  for (auto _ : state) {
    if (!ok) break;
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE cert = 0;
    auto t0 = Clock::now();
    ok = f->C_Initialize(nullptr) == CKR_OK && FirstCertificate(f, s, cert);
    f->C_Finalize(nullptr);
    auto t1 = Clock::now();
    ok = ok && ManagerRequests(*conn, requests);
    auto t2 = Clock::now();
    viaModule.push_back(Ms(t0, t1));
    viaRequests.push_back(Ms(t1, t2));
  }
  if (!ok) {
    state.SkipWithError("the first object was not found");
    return;
  }
  state.counters["module_ms"] = Median(viaModule);
  state.counters["requests_ms"] = Median(viaRequests);
  state.counters["requests"] = requests;
  state.counters["ratio"] = Median(viaModule) / Median(viaRequests);
}

// The customer at the key's keypad, for as long as it lives: types the PIN whenever the key waits for
// it (the emulator refuses the digits at once while it does not).
class KeypadHand {
 public:
  KeypadHand() : thread_([this] { Work(); }) {}
  ~KeypadHand() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Work() {
    const std::string runtime = sys->dir + "/run", typing = std::string("keypad ") + kKeyName + " " + kPin;
    while (!stop_) {
      std::string reply;
      bool reached = false;
      if (!emu::ControlRequest(runtime, typing, reply, reached))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An NSS database with the module in it, as a browser's profile has it; the nickname NSS gives the
// signature certificate (token label and object label), or empty.
std::string NssDatabase(const std::string& dir) {
  mkdir(dir.c_str(), 0700);
  const std::string db = "sql:" + dir;
  if (qxbench::Wait(qxbench::Spawn({"/usr/bin/certutil", "-N", "-d", db, "--empty-password"})) != 0 ||
      qxbench::Wait(qxbench::Spawn({"/usr/bin/modutil", "-dbdir", db, "-add", "QXUKey", "-libfile",
                                    qxtest::Pkcs11ModuleFile(), "-force"})) != 0)
    return "";
  // certutil -L -h all: "NICKNAME   TRUST" per certificate.
  const std::string list = "/usr/bin/certutil -L -h all -d " + db;
  FILE* p = popen(list.c_str(), "r");
  std::string nickname;
  char line[512];
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    const size_t trust = l.find_last_not_of(" \n");
    const size_t gap = trust == std::string::npos ? std::string::npos : l.find_last_of(' ', trust);
    const size_t end = gap == std::string::npos ? std::string::npos : l.find_last_not_of(' ', gap);
    if (end == std::string::npos) continue;
    const std::string name = l.substr(0, end + 1);
    if (name.size() > 11 && name.compare(name.size() - 11, 11, ":QXUKEY-RSA") == 0) nickname = name;
  }
  if (p != nullptr) pclose(p);
  return nickname;
}

void BM_TlsHandshake(benchmark::State& state) {
  auto conn = client::Connection::Open(client::Connection::DefaultSession());
  qxbench::TlsServer server(sys->dir + "/data/emulator/test-ca.pem");
  const std::string db = sys->dir + "/nssdb", nickname = NssDatabase(db);
  bool ok = sys->ready && conn && server.ok() && !nickname.empty();
  KeypadHand hand;
  auto handshake = [&](double& ms) {
    const pid_t client = qxbench::Spawn({"/usr/bin/tstclnt", "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-d",
                                         "sql:" + db, "-n", nickname, "-V", "tls1.2:tls1.2", "-o", "-Q"});
    ms = client > 0 ? server.HandshakeMs() : -1;
    return qxbench::Wait(client) == 0 && ms >= 0;
  };
  // Warm both paths: the manager's keypad prompt, NSS's first start.
  double ms = 0;
  ok = ok && ClientSignature(*conn, true) && handshake(ms);
  std::vector<double> viaKey, viaTls;
  for (auto _ : state) {
    if (!ok) break;
    auto t0 = Clock::now();
    ok = ClientSignature(*conn, true);
    viaKey.push_back(Ms(t0, Clock::now()));
    ok = ok && handshake(ms);
    viaTls.push_back(ms);
  }
  if (!ok) {
    state.SkipWithError(nickname.empty() ? "NSS did not list the key's certificate" : "a handshake or signature failed");
    return;
  }
  state.counters["signature_ms"] = Median(viaKey);
  state.counters["handshake_ms"] = Median(viaTls);
  state.counters["ratio"] = Median(viaTls) / Median(viaKey);
}

BENCHMARK(BM_Signature)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsHandshake)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstObject)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  System system;
  sys = &system;
  if (!system.ready) {
    std::fprintf(stderr, "qxukey-bench-pkcs11: the emulator and the manager did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
