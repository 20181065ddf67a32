#pragma once
// A manager in memory for the host's tests: keys with RSA and SM2 pairs and certificates, answering
// the host's requests as the manager and the key would (signatures made with the pairs), keeping
// every request code in order, answering a request otherwise on demand, and holding requests of a
// code at a gate until the test opens it (to see what a host does while the customer is at the key).
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "web/key_line.h"
#include "base/status.h"

namespace qxtest {

struct ScriptedPair {
  std::shared_ptr<EVP_PKEY> key;
  std::vector<uint8_t> certificate;  // DER
};

struct ScriptedContainer {
  std::string name;
  std::shared_ptr<ScriptedPair> signature, exchange;
};

struct ScriptedKey {
  std::string keyId, label, serial;
  std::vector<ScriptedContainer> containers;
  uint16_t triesLeft = 6;
};

// How a request is answered instead of being run.
struct Scripted {
  enum class Kind { kStatus, kNoKey, kReserved, kNoManager, kTimeout } kind = Kind::kStatus;
  qx::Status status = 0;
  uint32_t triesLeft = 0;
};

class ScriptedManager {
 public:
  // One key "k1" with "QXUKEY-RSA" (RSA signature pair) and "QXUKEY-SM2" (SM2 signature pair),
  // both with certificates.
  ScriptedManager();

  // Starts over: the standard key, nothing asked, injected or gated.
  void Reset();
  // The keys pulled out: the manager lists none from now on.
  void PullKeys();

  qx::client::CallResult Call(qx::client::Request& request, qx::client::Answer& answer);
  // A line of the host to this manager.
  qx::web::LineFactory Lines();

  std::vector<ScriptedKey>& keys() { return keys_; }
  bool running = true;

  // The next request of code gets this answer instead.
  void Inject(uint8_t code, Scripted answer);
  // The request codes in the order they came.
  std::vector<uint8_t> Codes();
  int Count(uint8_t code);
  // The bytes of the last transaction shown.
  std::string Shown();
  // The requester's note of each request that carried one, by code: the last one.
  std::string Note(uint8_t code);

  // Requests of code wait at the gate until it opens; WaitAtGate returns once one waits there.
  void CloseGate(uint8_t code);
  bool WaitAtGate(uint8_t code);
  void OpenGate(uint8_t code);

  static ScriptedKey StandardKey(const std::string& name);
  static std::shared_ptr<ScriptedPair> RsaPair(const std::string& commonName);
  static std::shared_ptr<ScriptedPair> Sm2Pair(const std::string& commonName);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ScriptedKey> keys_;
  std::vector<uint8_t> codes_;
  std::map<uint8_t, std::deque<Scripted>> injected_;
  std::set<uint8_t> gates_;
  std::map<uint8_t, int> atGate_;
  std::string shown_;
  std::map<uint8_t, std::string> notes_;
};

}  // namespace qxtest
