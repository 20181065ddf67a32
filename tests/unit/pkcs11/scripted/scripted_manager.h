#pragma once
// A manager in memory for the module's tests and its fuzz target: it answers the module's requests as
// the manager and a key would (PIN blocks decrypted and checked, PKCS#1 v1.5 signatures and
// decryption with real RSA keys, containers, certificates), counts what it was asked, and fails
// requests on demand.
#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/manager_link.h"
#include "base/status.h"

namespace qxtest {

struct FakePair {
  bool present = false;
  bool rsa = true;
  std::shared_ptr<EVP_PKEY> key;      // RSA
  std::array<uint8_t, 64> point{};    // SM2: X, Y
  std::vector<uint8_t> certificate;   // DER; empty: none
};

struct FakeContainer {
  std::string name;  // in the key's code page
  FakePair sig, ex;
};

struct FakeKey {
  std::string keyId, label, serial;  // label and serial in the key's code page
  std::string pin = "24681357";
  uint16_t maxTries = 6, triesLeft = 6;
  bool defaultPinChanged = true;
  bool verified = false;
  std::vector<FakeContainer> containers;
};

// How a request is answered instead of being run.
struct Injected {
  enum class Kind { kStatus, kNoKey, kReserved, kNoManager, kTimeout } kind = Kind::kStatus;
  qx::Status status = 0;
  uint32_t triesLeft = 0;
};

class ScriptedManager : public qx::p11::ManagerLink {
 public:
  ScriptedManager();

  qx::client::CallResult Call(qx::client::Request& request, qx::client::Answer& answer, int timeoutMs) override;

  // The state, to set up and to look at; lock() while other threads may call.
  std::mutex& mutex() { return mu_; }
  std::vector<FakeKey>& keys() { return keys_; }
  bool running = true;  // false: no manager
  // Starts over with these keys: nothing counted, nothing injected.
  void Reset(std::vector<FakeKey> keys);
  // Requests by code, counted as they arrive.
  int Count(uint8_t code);
  // The next request of this code gets this answer instead.
  void Inject(uint8_t code, Injected answer);
  // The PIN lengths VerifyPin saw, 0 for the keypad.
  std::vector<uint32_t> pinLengths;
  // A keypad entry (VerifyPin without PIN) gives this status; 0 verifies.
  qx::Status keypadResult = 0;

  // Keypad entries wait until ReleaseKeypad(): the customer has not typed yet. Meanwhile the key is
  // busy, as the manager holds it for the keypad: other requests to the keys go unanswered.
  void HoldKeypad();
  void ReleaseKeypad();
  // Returns once a keypad entry waits.
  void WaitForKeypad();

  // Ready-made parts, made once per process.
  static std::shared_ptr<EVP_PKEY> RsaKey(int index, int bits = 1024);
  // The RSA modulus, big-endian.
  static std::vector<uint8_t> Modulus(EVP_PKEY* key);
  // A self-signed certificate for key, with that common name.
  static std::vector<uint8_t> Certificate(EVP_PKEY* key, const std::string& commonName);
  // A key with the usual containers: "QXUKEY-RSA" with an RSA signature and exchange pair, both with
  // certificates, and "QXUKEY-SM2" with an SM2 signature pair and a certificate of an RSA key (the
  // module takes certificates as the key holds them).
  static FakeKey StandardKey(const std::string& name);

 private:
  std::mutex mu_;
  std::condition_variable keypad_;
  bool holdKeypad_ = false;
  int keypadWaiting_ = 0;
  std::vector<FakeKey> keys_;
  std::map<uint8_t, int> counts_;
  std::map<uint8_t, Injected> injected_;
  std::array<uint8_t, 16> pinKey_{};
};

}  // namespace qxtest
