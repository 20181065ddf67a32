#pragma once
// A system with emulated keys and a headless manager, and the PKCS#11 programs of the distribution
// run against the module in it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <p11-kit/pkcs11.h>

#include "../common/system_env.h"
#include "tests/paths/test_paths.h"

namespace qxtest {

inline std::string ModulePath() { return qxtest::Pkcs11ModuleFile(); }

// A program of the distribution by its name, from PATH.
inline std::string Tool(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "/usr/bin/" + name;
}

// Runs a program to its end, or for two minutes (seconds) at the most; its standard output and error
// together.
inline Result Exec(std::vector<std::string> args, const std::string& input = "",
                   const std::map<std::string, std::string>& env = {}, int seconds = 120) {
  std::vector<std::string> cmd = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", Tool("env")};
  for (const auto& [k, v] : env) cmd.push_back(k + "=" + v);
#ifdef QXUKEY_FOREIGN_PRELOAD
  // The programs' own leaks are not ours to report.
  cmd.push_back(std::string("LD_PRELOAD=") + QXUKEY_FOREIGN_PRELOAD);
  cmd.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
#endif
  cmd.insert(cmd.end(), {Tool("timeout"), "-k", "5", std::to_string(seconds)});
  cmd.insert(cmd.end(), args.begin(), args.end());
  return Run(cmd, input);
}

inline bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The base64 of the first PEM certificate in a text, without line breaks; empty when there is none.
inline std::string PemBody(const std::string& text) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t a = text.find(begin), b = text.find(end);
  if (a == std::string::npos || b == std::string::npos || b < a) return "";
  std::string body;
  for (char c : text.substr(a + begin.size(), b - a - begin.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
  return body;
}

// A TCP port nobody listens on now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Keys served by the emulator and a headless manager, with a home folder of the test's own.
class Pkcs11System : public ::testing::Test {
 protected:
  // Keys k1, k2, ...: with the test PIN and the emulator's ready-made certificates.
  void Start(int keys = 1, bool manager = true) {
    ::setenv("HOME", Home().c_str(), 1);
    ::mkdir(Home().c_str(), 0700);
    std::vector<std::string> names;
    for (int i = 1; i <= keys; ++i) {
      names.push_back("k" + std::to_string(i));
      ASSERT_TRUE(env_.CreateKey(names.back(), false, true));
    }
    ASSERT_TRUE(env_.StartEmulator(names)) << ReadFile(env_.EmulatorLog());
    if (manager) {
      ASSERT_TRUE(env_.StartManager(keys)) << ReadFile(env_.ManagerLog());
    }
  }
  std::string Home() const { return env_.Path("home"); }
  // Where p11-kit reads the user's own module registrations: the environment's XDG_CONFIG_HOME.
  std::string UserModuleConfigs() const { return env_.Path("config") + "/pkcs11/modules"; }
  std::string Dir(const std::string& name) const { return env_.Path(name); }
  std::string Ca() const { return env_.Data() + "/emulator/test-ca.pem"; }
  std::string CaKey() const { return env_.Data() + "/emulator/test-ca-key.pem"; }

  Result P11(std::vector<std::string> args) {
    args.insert(args.begin(), {Tool("pkcs11-tool"), "--module", ModulePath()});
    return Exec(args);
  }
  Result Ssl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), Tool("openssl"));
    return Exec(args, input);
  }
  // A key's certificate (sign or exchange) from the manager as PEM, and its public key.
  std::string CertPem(const std::string& key, const std::string& container, const std::string& pair) {
    std::string der = Dir(key + "-" + container + "-" + pair + ".der"), pem = der + ".pem";
    EXPECT_EQ(env_.Q({"--key", KeyId(key), "read-cert", container, "--spec", pair, "--out", der}).exit, 0);
    EXPECT_EQ(Ssl({"x509", "-inform", "der", "-in", der, "-out", pem}).exit, 0);
    return pem;
  }
  std::string PublicPem(const std::string& certPem) {
    Result r = Ssl({"x509", "-in", certPem, "-pubkey", "-noout"});
    std::string pem = certPem + ".pub";
    std::ofstream(pem) << r.out;
    return pem;
  }
  bool Waiting(const std::string& key, const std::string& what) {
    return Contains(qxtest::Run({Bin("qxukey-emu"), "status", key, "--json"}).out, "\"waiting\":\"" + what + "\"");
  }

  SystemEnv env_;
};

// The customer's hand at a key's keypad while a program runs: each time the key waits for the keypad
// it does the next thing it was given (the PIN, the cancel key, or pulling the key out), and once
// those are done it types the PIN at every further wait when told to.
class KeypadHand {
 public:
  enum class Act { kPin, kCancel, kUnplug };

  KeypadHand(std::string key, std::vector<Act> acts, bool pinAfterwards = false)
      : key_(std::move(key)), acts_(std::move(acts)), pinAfterwards_(pinAfterwards), thread_([this] { Work(); }) {}
  ~KeypadHand() {
    stop_ = true;
    thread_.join();
  }
  KeypadHand(const KeypadHand&) = delete;
  KeypadHand& operator=(const KeypadHand&) = delete;

  // How many times the key waited for the keypad and got an answer.
  int Answered() const { return answered_; }

 private:
  bool WaitingForKeypad() {
    return Contains(qxtest::Run({Bin("qxukey-emu"), "status", key_, "--json"}).out, "\"waiting\":\"keypad-verify\"");
  }
  void Work() {
    for (size_t next = 0; !stop_;) {
      if (!WaitingForKeypad()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (next >= acts_.size() && !pinAfterwards_) return;
      const Act act = next < acts_.size() ? acts_[next] : Act::kPin;
      ++next;
      int exit = 0;
      if (act == Act::kPin) exit = qxtest::Run({Bin("qxukey-emu"), "keypad", key_}, std::string(kTestPin) + "\n").exit;
      if (act == Act::kCancel) exit = qxtest::Run({Bin("qxukey-emu"), "keypad", key_, "--cancel"}).exit;
      if (act == Act::kUnplug) exit = qxtest::Run({Bin("qxukey-emu"), "unplug", key_}).exit;
      // The key takes the keypad's answer before the command returns: a wait seen after it is a new
      // one, which a program may start at once (pkcs11-tool's next signature, or its second try).
      if (exit == 0) ++answered_;
    }
  }

  const std::string key_;
  const std::vector<Act> acts_;
  const bool pinAfterwards_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// The module loaded into this test process, as a program loads it.
class LoadedModule {
 public:
  LoadedModule() {
    handle_ = ::dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get = handle_ ? reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(handle_, "C_GetFunctionList"))
                       : nullptr;
    if (get) get(&f_);
  }
  ~LoadedModule() {
    if (handle_) ::dlclose(handle_);
  }
  CK_FUNCTION_LIST* operator->() const { return f_; }
  bool loaded() const { return f_ != nullptr; }
  std::vector<CK_SLOT_ID> Slots(bool present) {
    CK_ULONG n = 0;
    if (f_->C_GetSlotList(present, nullptr, &n) != CKR_OK) return {};
    std::vector<CK_SLOT_ID> ids(n);
    if (f_->C_GetSlotList(present, ids.data(), &n) != CKR_OK) return {};
    ids.resize(n);
    return ids;
  }

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
};

}  // namespace qxtest
