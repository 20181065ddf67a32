#pragma once
// The manager's requests that the host is built on, one function each, with the answers' fields
// bounded before anything is copied out.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "records/record_layout.h"
#include "web/key_line.h"
#include "base/status.h"

namespace qx::web {

// How one request ended.
struct Reply {
  enum class Kind {
    kOk,         // answered with status 0
    kStatus,     // answered with another status
    kNoKey,      // dispatch result 1: no key, or not the one named
    kReserved,   // dispatch result 9: another session reserved the key
    kNoManager,  // no manager, or it ended before it answered
    kTimeout,    // no answer in time
    kFailed,     // not sent, or an answer that does not hold what its code promises
  };
  Kind kind = Kind::kFailed;
  Status status = 0;
  bool ok() const { return kind == Kind::kOk; }
};

struct KeyEntry {
  std::string keyId;
  std::string label;   // as the key holds it (ANSI)
  std::string serial;
};

// Time-outs by what a request waits for; any of them may first wait for the key's card mutex while
// another program works the key.
inline constexpr int kListMs = 5000;        // the key list: no key command
inline constexpr int kQuickMs = 15000;      // the key's files, a reservation
inline constexpr int kCryptoMs = 60000;     // one private-key operation
inline constexpr int kKeypadMs = 180000;    // the customer typing the PIN on the key
inline constexpr int kShowMs = 600000;      // the customer reading the transaction, 30 s per screen

class KeyCalls {
 public:
  KeyCalls(KeyLine& line, std::string keyId) : line_(line), keyId_(std::move(keyId)) {}
  // Sent with the requests that may open the manager's keypad prompt, which shows it.
  void SetRequesterNote(std::string note) { note_ = std::move(note); }

  // The keys plugged in; count alone when keys is nullptr.
  static Reply ListKeys(KeyLine& line, uint32_t& count, std::vector<KeyEntry>* keys);

  Reply Containers(std::vector<rec::ContainerInfo>& out);
  Reply Certificate(const std::string& container, uint32_t keySpec, std::vector<uint8_t>& der);
  Reply Reserve();
  Reply Release();
  Reply ShowTransaction(const std::string& document);
  // The customer types the PIN on the key's keypad; triesLeft is set with a wrong PIN.
  Reply VerifyPinOnKeypad(uint32_t& triesLeft);
  Reply RsaSign(const std::string& container, uint32_t keySpec, const std::vector<uint8_t>& in,
                std::vector<uint8_t>& signature);
  // r then s, 32 bytes each.
  Reply EccSign(const std::string& container, uint32_t keySpec, const uint8_t digest[32], std::array<uint8_t, 64>& rs);

 private:
  Reply Run(client::Request& request, client::Answer& answer, int timeoutMs);
  template <typename Body>
  Reply RunFor(client::Request& request, Body& body, int timeoutMs);

  KeyLine& line_;
  std::string keyId_;
  std::string note_;
};

}  // namespace qx::web
