// The manager keeps working while keys come and go: real processes (the emulator serving two keys,
// the windowed QXUKeyManager on no display, driven through its test control), eight clients sending
// every request that ends without the customer to both keys, one key pulled and plugged again fifty
// times, every other time after a verification on its keypad typed, cancelled or left waiting until
// the pull, and meanwhile the other key renamed and reset from the window and verified on its keypad.
// Every request is answered with an allowed outcome, the user's stores end with the certificates of
// the plugged keys, and the manager's threads and open files come back to their level.
#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <sstream>
#include <thread>

#include "churn_requests.h"
#include "churn_tally.h"
#include "manager_window.h"
#include "pin_gate.h"
#include "platform/msgbus.h"
#include "support/settings.h"
#include "tests/system/common/system_env.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxchurn;
using qx::client::CallResult;
using qx::client::Connection;

constexpr int kClients = 8;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kPlugRounds = 20;  // every process runs several times slower under the sanitizers
#else
constexpr int kPlugRounds = 50;
#endif
constexpr int kTimeoutMs = qx::client::kDefaultAnswerTimeoutMs;
// Every client sends each request to each key at least this often, however fast the plugging goes.
constexpr int kMinimumPasses = 2;
// A reservation is taken and given back every this many requests of a client.
constexpr int kReserveEvery = 16;

const char* const kKeys[2] = {"k1", "k2"};
constexpr int kPulled = 0, kWindowed = 1;

// Entries of a folder of /proc, or -1 when it cannot be read.
int Entries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// What each open descriptor of the process at fdDir refers to, sorted.
std::vector<std::string> Targets(const std::string& fdDir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(fdDir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[512];
    const ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    out.push_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// What after holds beyond before, one line each; a local socket with its type (1 stream, 2 datagram,
// 5 sequenced packets) and bound path as the process's /proc/net/unix (netUnix) names them.
std::string Added(const std::vector<std::string>& before, const std::vector<std::string>& after,
                  const std::string& netUnix) {
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::vector<std::string> table;
  std::istringstream in(qxtest::ReadFile(netUnix));
  for (std::string line; std::getline(in, line);) table.push_back(line);
  std::string text;
  for (const std::string& a : added) {
    text += "\n  " + a;
    if (a.rfind("socket:[", 0) != 0) continue;
    const std::string inode = a.substr(8, a.size() - 9);
    for (const std::string& row : table) {
      std::istringstream fields(row);
      std::string f[8];
      int n = 0;
      while (n < 8 && fields >> f[n]) ++n;
      if (n >= 7 && f[6] == inode) text += "  type " + f[4] + (n == 8 ? " " + f[7] : std::string(" unbound"));
    }
  }
  return text;
}

class ChurnTest : public ::testing::Test {
 protected:
  ChurnTest() : window_(env_.Path("control")) {
    ::setenv("QXUKEY_TEST_CONTROL", window_.folder().c_str(), 1);
    // The PIN blocks are encrypted here with the transport key the manager and the keys share.
    ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
  }
  ~ChurnTest() override {
    ::unsetenv("QXUKEY_TEST_CONTROL");
    ::unsetenv("QXUKEY_KEYS");
  }

  std::unique_ptr<Connection> Open(int32_t session) {
    std::string error;
    auto c = Connection::Open(session, &error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }
  // One request to a key that must succeed; its answer.
  Answer Must(Connection& c, Request r, int key) {
    r.SetKeyId(facts_[key].keyId);
    Answer a;
    EXPECT_EQ(c.Call(r, a, kTimeoutMs), CallResult::kAnswered);
    EXPECT_EQ(a.dispatchResult, rec::kDispatchRan);
    EXPECT_EQ(a.status(), qx::kOk) << "code " << int(r.code()) << " on " << kKeys[key];
    return a;
  }
  uint32_t KeyCount(Connection& c) {
    Request r(rec::kEnumKeys, rec::ListQuery{1, 0});
    Answer a;
    if (c.Call(r, a, kTimeoutMs) != CallResult::kAnswered || a.status() != qx::kOk) return 0;
    return BodyAs<rec::KeyListInfo>(a).count;
  }
  // The label the manager lists for a key, or empty.
  std::string Label(Connection& c, int key) {
    for (uint32_t i = 0; i < 2; ++i) {
      Request r(rec::kEnumKeys, rec::ListQuery{0, i});
      Answer a;
      if (c.Call(r, a, kTimeoutMs) != CallResult::kAnswered) return "";
      auto info = BodyAs<rec::KeyListInfo>(a);
      if (facts_[key].keyId == info.keyId) return info.label;
    }
    return "";
  }
  // store|common name|SHA-1 of every certificate in the user's stores, sorted, repeats kept.
  // store|common name|SHA-1 of every registered certificate, sorted.
  std::vector<std::string> Stores() {
    qxtest::Result r = qxtest::Run({qxtest::Bin("qxukey"), "certs", "--json"});
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    std::vector<std::string> all;
    if (doc.is_discarded() || !doc.contains("certificates") || !doc["certificates"].is_array()) return all;
    for (const nlohmann::json& c : doc["certificates"])
      all.push_back(c.value("store", "") + "|" + c.value("common_name", "") + "|" + c.value("sha1", ""));
    std::sort(all.begin(), all.end());
    return all;
  }
  bool Emu(const std::vector<std::string>& args) {
    std::vector<std::string> all = {qxtest::Bin("qxukey-emu")};
    all.insert(all.end(), args.begin(), args.end());
    return qxtest::Run(all).exit == 0;
  }
  // Pulls k1 and plugs it in again, each time until the manager has seen it. The phase is odd from
  // just before the pull until the manager lists the key again.
  bool PullAndPlug(Connection& c) {
    ++k1Phase_;
    const bool back = Emu({"unplug", kKeys[kPulled]}) && qxtest::Eventually([&] { return KeyCount(c) == 1; }) &&
                      Emu({"plug", kKeys[kPulled]}) && qxtest::Eventually([&] { return KeyCount(c) == 2; });
    if (back) ++k1Phase_;
    return back;
  }
  int Threads() const { return Entries("/proc/" + std::to_string(env_.manager->pid()) + "/task"); }
  int Files() const { return Entries("/proc/" + std::to_string(env_.manager->pid()) + "/fd"); }
  std::vector<std::string> FileTargets() const { return Targets("/proc/" + std::to_string(env_.manager->pid()) + "/fd"); }

  void LearnKeys(Connection& c);
  void Client(int index);
  // stayed: the key was plugged and listed from before the request until its answer.
  bool Judge(const Case& cs, int key, bool stayed, CallResult cr, const Answer& a);
  // Sends r to the key and judges the answer.
  bool Send(Connection& c, const Case& cs, int key, Request r, Answer& a, CallResult& cr);
  // The window's work on k2: a dialog expected next, answered; others are faults, declined.
  bool Expect(const std::string& name, const std::string& text, const std::string& button,
              const std::string& typed = "");
  bool Rename(const std::string& name);
  bool Reset(Connection& c);
  bool KeypadWaits(int key);
  // A verification on the key's keypad, ended as end says; a wait left until the key is pulled
  // pulls and plugs k1 with puller and sets *pulled. false when k1 did not come back.
  bool KeypadVerification(Connection& c, KeypadEnd end, int key, Connection* puller, bool* pulled);
  // One round of k1: a keypad verification typed, cancelled or left until the pull, then the pull.
  bool PullRound(int round, Connection& c, Connection& keypad);
  // The customer at k2's keypad: verifications typed and cancelled in turn.
  void KeypadCustomer();

  qxtest::SystemEnv env_;
  ManagerWindow window_;
  KeyFacts facts_[2];
  std::string factoryPin_;
  Tally tally_;
  PinGate k1Pin_, k2Pin_;
  std::atomic<bool> k2Wiped_{false}, plugging_{true};
  std::atomic<int> k1Phase_{0};
};

void ChurnTest::LearnKeys(Connection& c) {
  for (int k = 0; k < 2; ++k) {
    KeyFacts& f = facts_[k];
    f.keyId = qxtest::KeyId(kKeys[k]);
    f.containers = BodyAs<rec::ContainerInfo>(Must(c, Request(rec::kEnumContainers, rec::ListQuery{1, 0}), k)).count;
    f.rsaSignPublic = Body(Must(c, Request(rec::kExportRsaPublicKey, NameAndSpec(kRsaContainer, 2)), k));
    f.rsaExchangePublic = Body(Must(c, Request(rec::kExportRsaPublicKey, NameAndSpec(kRsaContainer, 1)), k));
    f.sm2Public = Body(Must(c, Request(rec::kExportEccPublicKey, NameAndSpec(kSm2Container, 2)), k));
    const std::pair<const char*, uint32_t> slots[3] = {{kRsaContainer, 1}, {kRsaContainer, 2}, {kSm2Container, 2}};
    for (int s = 0; s < 3; ++s) {
      auto cert = BodyAs<rec::CertificateOut>(
          Must(c, Request(rec::kReadCertificate, NameAndSpec(slots[s].first, slots[s].second)), k));
      f.certs[s].assign(cert.cert, cert.cert + std::min<size_t>(cert.length, sizeof cert.cert));
    }
    auto cipher = BodyAs<rec::RsaResult>(Must(c, Request(rec::kRsaPublicEncrypt, RsaInput(1, kPlain)), k));
    f.cipher.assign(cipher.data, cipher.data + std::min<size_t>(cipher.length, sizeof cipher.data));
  }
}

// Whether the answer is one the request may get from that key now; faults are noted.
bool ChurnTest::Judge(const Case& cs, int key, bool stayed, CallResult cr, const Answer& a) {
  const std::string where = std::string(cs.name) + " on " + kKeys[key];
  if (cr != CallResult::kAnswered) {
    tally_.Fault(where + ": " + qx::client::CallResultText(cr));
    return false;
  }
  if (a.dispatchResult == rec::kDispatchReserved) {  // another client's reservation
    tally_.Count(cs.name, kKeys[key], "reserved");
    return true;
  }
  if (a.dispatchResult == rec::kDispatchNoKey) {
    tally_.Count(cs.name, kKeys[key], "no-key");
    if (!stayed) return true;
    tally_.Fault(where + ": no key while it was plugged");
    return false;
  }
  if (a.dispatchResult != rec::kDispatchRan) {
    tally_.Fault(where + ": dispatch result " + std::to_string(a.dispatchResult));
    return false;
  }
  if (cs.noRecord) {
    tally_.Count(cs.name, kKeys[key], "ok");
    return true;
  }
  const qx::Status st = a.status();
  tally_.Count(cs.name, kKeys[key], StatusText(st));
  auto in = [st](const std::vector<qx::Status>& v) { return std::find(v.begin(), v.end(), st) != v.end(); };
  // A key pulled while its operation runs: the commands fail as a transport failure, or the wait at
  // its keypad is ended as cancelled.
  const bool pulled = st == qx::kScardUnexpected || st == qx::kScardCancelledByUser;
  const bool allowed = in(cs.steady) || (!stayed && pulled) ||
                       (key == kWindowed && k2Wiped_.load() && in(cs.wiped));
  if (!allowed) {
    tally_.Fault(where + ": status " + StatusText(st));
    return false;
  }
  if (st == qx::kOk && cs.check) {
    const std::string why = cs.check(a, facts_[key]);
    if (!why.empty()) {
      tally_.Fault(where + ": " + why);
      return false;
    }
  }
  return true;
}

bool ChurnTest::Send(Connection& c, const Case& cs, int key, Request r, Answer& a, CallResult& cr) {
  r.SetKeyId(facts_[key].keyId);
  const int phase = key == kPulled ? k1Phase_.load() : 0;
  cr = c.Call(r, a, kTimeoutMs);
  const bool stayed = key != kPulled || (phase % 2 == 0 && k1Phase_.load() == phase);
  return Judge(cs, key, stayed, cr, a);
}

void ChurnTest::Client(int index) {
  auto conn = Open(7000 + index);
  if (!conn) return;
  const std::vector<Case> cases = ChurnCases();
  const Case* pinInfo = &*std::find_if(cases.begin(), cases.end(), [](const Case& c) { return std::string(c.name) == "pin-info"; });
  // Clients start at different requests, so that different codes meet.
  const size_t first = static_cast<size_t>(index) * 5, last = first + cases.size() * 2 * kMinimumPasses;
  const Case reserveCase{"reserve", nullptr, {qx::kOk}, {}, nullptr};
  const Case releaseCase{"release", nullptr, {qx::kOk}, {}, nullptr};
  for (size_t n = first; plugging_.load() || n < last; ++n) {
    const int key = static_cast<int>((n + n / cases.size()) % 2);
    const Case* cs = &cases[n % cases.size()];
    PinGate& gate = key == kWindowed ? k2Pin_ : k1Pin_;
    bool gated = false;
    if (cs->pin == PinUse::kPin) {
      gated = gate.Enter();
      if (!gated) cs = pinInfo;
    }
    Answer a;
    CallResult cr;
    const bool answered = Send(*conn, *cs, key, cs->build(qxtest::kTestPin, facts_[key]), a, cr);
    if (gated) gate.Leave();
    if (cr == CallResult::kTimeout) return;  // the manager is stuck: the fault is noted
    if (!answered || n % kReserveEvery != 0) continue;
    // A reservation taken is given back at once, by the same session.
    if (!Send(*conn, reserveCase, key, Request(rec::kReserveKey), a, cr) || a.dispatchResult != rec::kDispatchRan)
      continue;
    if (Send(*conn, releaseCase, key, Request(rec::kReleaseKey), a, cr) && a.dispatchResult == rec::kDispatchReserved)
      tally_.Fault(std::string("release on ") + kKeys[key] + ": the session's own reservation was another's");
  }
}

bool ChurnTest::Expect(const std::string& name, const std::string& text, const std::string& button,
                       const std::string& typed) {
  Dialog d;
  while (window_.Next(d)) {
    if (d.name == name && d.text.find(text) != std::string::npos) return window_.Answer(name, button, typed);
    tally_.Fault("unexpected dialog " + d.name + ": " + d.text);
    window_.Answer(d.name, "cancel");
  }
  tally_.Fault("the dialog " + name + " (" + text + ") never came");
  return false;
}

bool ChurnTest::Rename(const std::string& name) {
  // k2 arrived first and stays; k1 comes back behind it, or is away and k2 the only key.
  return window_.Click(1000, 0) && Expect("name_dialog", "", "ok", name) &&
         Expect("information_box", "KEY名称修改成功", "ok");
}

bool ChurnTest::Reset(Connection& c) {
  k2Pin_.Close();
  k2Wiped_ = true;
  const bool reset = window_.Click(1003, 0) && Expect("reset_dialog", "", "ok") &&
                     Expect("show_msg_dialog", "是否继续", "ok") && Expect("show_msg_dialog", "初始化成功", "ok");
  // The reset put the factory PIN back: the customer's own comes back before clients send it again.
  bool restored = false;
  if (reset) {
    Request change = ChangePinRequest(factoryPin_, qxtest::kTestPin);
    change.SetKeyId(facts_[kWindowed].keyId);
    Answer a;
    // A client's reservation lasts one request: the change waits for it to be given back.
    qxtest::Eventually([&] {
      return c.Call(change, a, kTimeoutMs) != CallResult::kAnswered || a.dispatchResult != rec::kDispatchReserved;
    });
    restored = a.dispatchResult == rec::kDispatchRan && a.status() == qx::kOk;
    if (!restored) tally_.Fault("the PIN of the reset key could not be set: status " + StatusText(a.status()));
  }
  if (restored) k2Pin_.Open();
  return restored;
}

bool ChurnTest::KeypadWaits(int key) {
  const std::string status = qxtest::Run({qxtest::Bin("qxukey-emu"), "status", kKeys[key], "--json"}).out;
  return qxtest::JsonField(status, "waiting") == "keypad-verify";
}

bool ChurnTest::KeypadVerification(Connection& c, KeypadEnd end, int key, Connection* puller, bool* pulled) {
  const std::vector<Case> cases = KeypadCases(), churn = ChurnCases();
  const Case& sign = *std::find_if(churn.begin(), churn.end(), [](const Case& c) { return std::string(c.name) == "rsa-sign"; });
  Answer a;
  CallResult cr;
  // A signature uses up the verification the manager remembers: the key then waits for its keypad.
  if (!Send(c, sign, key, sign.build(qxtest::kTestPin, facts_[key]), a, cr)) return true;
  const bool spent = a.dispatchResult == rec::kDispatchRan;
  Request r = KeypadVerifyRequest();
  r.SetKeyId(facts_[key].keyId);
  const int phase = key == kPulled ? k1Phase_.load() : 0;
  std::atomic<bool> answered{false};
  std::thread ask([&] {
    cr = c.Call(r, a, kTimeoutMs);
    answered = true;
  });
  // Answered before the key waited: another client's verification was remembered. No client
  // verifies k1 meanwhile, and it is pulled only by this thread.
  const bool waited = qxtest::Eventually([&] { return answered.load() || KeypadWaits(key); }) && !answered.load();
  // A client's reservation of k1 may come between the signature and this request: refused as
  // reserved, it verified nothing and is no fault.
  if (!waited && key == kPulled && spent &&
      !(answered.load() && cr == CallResult::kAnswered && a.dispatchResult == rec::kDispatchReserved))
    tally_.Fault("keypad verification on k1: answered without the keypad, the key unverified");
  bool back = true;
  if (waited && end == kLeftUntilPulled) {
    *pulled = true;
    back = PullAndPlug(*puller);
  }
  if (waited && end == kTyped)
    qxtest::Run({qxtest::Bin("qxukey-emu"), "keypad", kKeys[key]}, std::string(qxtest::kTestPin) + "\n");
  if (waited && end == kCancelled) Emu({"keypad", kKeys[key], "--cancel"});
  ask.join();
  const bool stayed = key != kPulled || (phase % 2 == 0 && k1Phase_.load() == phase);
  Judge(cases[waited ? end : kRemembered], key, stayed, cr, a);
  return back;
}

bool ChurnTest::PullRound(int round, Connection& c, Connection& keypad) {
  // Every other round, to keep the run near its minute.
  if (round % 2 == 1) return PullAndPlug(c);
  bool pulled = false;
  // No client verifies k1 meanwhile: the keypad verification finds it unverified.
  k1Pin_.Close();
  const bool back = KeypadVerification(keypad, static_cast<KeypadEnd>(round / 2 % 3), kPulled, &c, &pulled);
  k1Pin_.Open();
  return back && (pulled || PullAndPlug(c));
}

void ChurnTest::KeypadCustomer() {
  auto conn = Open(6997);
  for (int i = 0; conn && (plugging_.load() || i < 2); ++i) {
    // Not while k2 is reset and its PIN not yet the customer's again.
    bool entered = false;
    qxtest::Eventually([&] { return (entered = k2Pin_.Enter()) || !plugging_.load(); });
    if (!entered) continue;
    KeypadVerification(*conn, i % 2 == 0 ? kTyped : kCancelled, kWindowed, nullptr, nullptr);
    k2Pin_.Leave();
  }
}

TEST_F(ChurnTest, KeysComingAndGoingLeaveEveryRequestAnsweredTheStoresRightAndNothingGrown) {
  qx::KeySettings keys;
  std::string error;
  ASSERT_TRUE(qx::LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), keys, error)) << error;
  factoryPin_ = keys.factoryPin;
  // A block that failed to encrypt would go out empty, which asks for the PIN on the key's keypad.
  rec::PinBlock block{};
  ASSERT_TRUE(qx::client::EncryptPinBlock(qxtest::kTestPin, block));
  for (const char* k : kKeys) ASSERT_TRUE(env_.CreateKey(k, false, true)) << k;
  ASSERT_TRUE(env_.StartEmulator({kKeys[0], kKeys[1]})) << qxtest::ReadFile(env_.EmulatorLog());
  ASSERT_TRUE(env_.StartManager(2)) << qxtest::ReadFile(env_.ManagerLog());
  auto control = Open(6999), keypadControl = Open(6996);
  ASSERT_NE(control, nullptr);
  ASSERT_NE(keypadControl, nullptr);
  std::vector<std::string> both;
  ASSERT_TRUE(qxtest::Eventually([&] { return (both = Stores()).size() == 6; })) << both.size();
  LearnKeys(*control);
  ASSERT_FALSE(HasFailure());

  // Warm-up: k1 goes behind k2 in the window's list, and the window has shown its dialogs once.
  ASSERT_TRUE(PullAndPlug(*control));
  ASSERT_TRUE(Rename("Warm"));
  // The manager keeps a socket to each of its last reply windows: filled here by as many short-lived
  // clients, so that the run's clients and commands, each a new reply window, are not counted as
  // growth.
  for (size_t i = 0; i < qx::msgbus::kRememberedReceivers; ++i) {
    auto passing = Open(static_cast<int32_t>(7000 + i));
    Request ping(rec::kPing);
    Answer a;
    ASSERT_TRUE(passing && passing->Call(ping, a, kTimeoutMs) == CallResult::kAnswered);
  }
  const int threadsBefore = Threads(), filesBefore = Files();
  const std::vector<std::string> targetsBefore = FileTargets();
  const long rssBefore = qxtest::RssKb(env_.manager->pid());
  ASSERT_GT(threadsBefore, 0);

  std::thread puller([&] {
    for (int i = 0; i < kPlugRounds; ++i)
      if (!PullRound(i, *control, *keypadControl)) {
        tally_.Fault("round " + std::to_string(i) + ": the manager did not see k1 go and come back");
        break;
      }
    plugging_ = false;
  });
  std::string lastName;
  int cycles = 0;
  std::thread customer([&] {
    auto conn = Open(6998);
    for (int i = 0; conn && (plugging_.load() || i < 2); ++i) {
      if (!Reset(*conn)) break;
      const std::string name = "Churn " + std::to_string(i);
      if (!Rename(name)) break;
      lastName = name;
      cycles = i + 1;
    }
  });
  std::thread keypad([&] { KeypadCustomer(); });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([this, i] { Client(i); });
  puller.join();
  customer.join();
  keypad.join();
  for (auto& c : clients) c.join();

  std::printf("k2 reset and renamed %d times; answers by request, key and outcome (%ld in all):\n", cycles,
              tally_.Total());
  tally_.Print();
  const std::vector<std::string> faults = tally_.Faults();
  for (size_t i = 0; i < faults.size() && i < 40; ++i) ADD_FAILURE() << faults[i];
  if (!faults.empty()) {
    const std::string log = qxtest::ReadFile(env_.ManagerLog());
    ADD_FAILURE() << faults.size() << " faults; the end of the manager's log:\n"
                  << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  ASSERT_TRUE(env_.manager->Running()) << qxtest::ReadFile(env_.ManagerLog());

  // Both keys listed, k2 under its last name, neither left reserved.
  EXPECT_EQ(KeyCount(*control), 2u);
  EXPECT_EQ(Label(*control, kWindowed), lastName);
  for (int k = 0; k < 2; ++k) Must(*control, Request(rec::kGetPinInfo), k);
  // The pulled key signs again after its verification; the reset key is wiped on the key itself and
  // carries its last name there; no wrong PIN reached either key.
  Must(*control, VerifyPinRequest(qxtest::kTestPin), kPulled);
  Must(*control, Request(rec::kRsaSign, RsaInput(qx::kKeySpecSignature, kDigestInfo)), kPulled);
  const std::string k1Status = qxtest::Run({qxtest::Bin("qxukey-emu"), "status", kKeys[kPulled], "--json"}).out,
                    k2Status = qxtest::Run({qxtest::Bin("qxukey-emu"), "status", kKeys[kWindowed], "--json"}).out;
  EXPECT_EQ(qxtest::JsonField(k2Status, "label"), lastName) << k2Status;
  EXPECT_NE(k2Status.find("\"containers\":[]"), std::string::npos) << k2Status;
  for (const std::string* st : {&k1Status, &k2Status}) {
    EXPECT_NE(qxtest::JsonField(*st, "max_tries"), "") << *st;
    EXPECT_EQ(qxtest::JsonField(*st, "tries_left"), qxtest::JsonField(*st, "max_tries")) << *st;
  }

  // The stores: the certificates of both keys once each (the reset key's until it is plugged again),
  // then without a trace of the pulled key, then both again.
  EXPECT_TRUE(qxtest::Eventually([&] { return Stores() == both; })) << Stores().size();
  std::vector<std::string> k2Only;
  for (const std::string& c : both)
    if (c.find("Key k2") != std::string::npos) k2Only.push_back(c);
  ASSERT_EQ(k2Only.size(), 3u);
  ASSERT_TRUE(Emu({"unplug", kKeys[kPulled]}));
  EXPECT_TRUE(qxtest::Eventually([&] { return Stores() == k2Only; })) << Stores().size();
  ASSERT_TRUE(Emu({"plug", kKeys[kPulled]}));
  EXPECT_TRUE(qxtest::Eventually([&] { return Stores() == both; })) << Stores().size();

  // Request threads, key workers and dialogs have ended and let go of what they opened.
  constexpr int kThreadMargin = 2, kFileMargin = 4;
  int threads = 0, files = 0;
  EXPECT_TRUE(qxtest::Eventually([&] {
    threads = Threads();
    files = Files();
    return threads <= threadsBefore + kThreadMargin && files <= filesBefore + kFileMargin;
  })) << "threads " << threadsBefore << " -> " << threads << ", open files " << filesBefore << " -> " << files
     << "; opened meanwhile and still open:"
     << Added(targetsBefore, FileTargets(), "/proc/" + std::to_string(env_.manager->pid()) + "/net/unix");
  std::printf("manager threads %d -> %d, open files %d -> %d, resident memory %ld kB -> %ld kB\n", threadsBefore,
              threads, filesBefore, files, rssBefore, qxtest::RssKb(env_.manager->pid()));
  EXPECT_EQ(env_.manager->Stop(), 0);
}

}  // namespace
