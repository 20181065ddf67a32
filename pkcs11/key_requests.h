#pragma once
// The manager's requests the module is built on, one function per key operation it maps to, with the
// answer's fields bounded before anything is copied out.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "records/record_layout.h"
#include "pkcs11/manager_link.h"
#include "base/status.h"

namespace qx::p11 {

// How one request ended: run with status 0, run with another status, or not run at all.
struct Outcome {
  enum class Kind {
    kOk,         // answered with status 0
    kStatus,     // answered with a non-zero status
    kNoKey,      // dispatch result 1: the key is not (or no longer) plugged in
    kReserved,   // dispatch result 9: another session reserved the key
    kNoManager,  // no manager runs (or it ended before it answered)
    kTimeout,    // no answer in time
    kFailed,     // not sent, or an answer that does not hold what its code promises
  };
  Kind kind = Kind::kFailed;
  Status status = 0;
  bool ok() const { return kind == Kind::kOk; }
};

// One key of the manager's list; texts as the manager holds them (ANSI).
struct KeyListEntry {
  std::string keyId;
  std::string label;
  std::string serial;
};

class KeyRequests {
 public:
  KeyRequests(ManagerLink& link, std::string keyId) : link_(link), keyId_(std::move(keyId)) {}

  // The keys the manager lists now (an empty list, and kNoManager, while none runs).
  static Outcome ListKeys(ManagerLink& link, std::vector<KeyListEntry>& keys);

  Outcome PinInfo(rec::PinInfo& out);
  // A block of length 0 lets the customer type the PIN on the key's keypad.
  Outcome VerifyPin(const rec::PinBlock& block, uint32_t* triesLeft);
  Outcome Containers(std::vector<rec::ContainerInfo>& out);
  Outcome RsaPublicKey(const std::string& container, uint32_t keySpec, std::vector<uint8_t>& modulus);
  // X then Y, 32 bytes each.
  Outcome EccPublicKey(const std::string& container, uint32_t keySpec, std::array<uint8_t, 64>& point);
  Outcome Certificate(const std::string& container, uint32_t keySpec, std::vector<uint8_t>& der);
  Outcome RsaSign(const std::string& container, uint32_t keySpec, const uint8_t* in, size_t n, std::vector<uint8_t>& out);
  Outcome RsaDecrypt(const std::string& container, uint32_t keySpec, const uint8_t* in, size_t n,
                     std::vector<uint8_t>& out);
  // r then s, 32 bytes each.
  Outcome EccSign(const std::string& container, uint32_t keySpec, const uint8_t digest[32], std::array<uint8_t, 64>& rs);
  Outcome GenRsaKeyPair(const std::string& container, uint32_t keySpec, uint32_t bits);
  Outcome CreateContainer(const std::string& name);
  Outcome WriteCertificate(const std::string& container, uint32_t keySpec, const std::vector<uint8_t>& der);
  Outcome DeleteContainer(const std::string& name);
  // Any number of bytes, in requests of at most 32.
  Outcome Random(uint8_t* out, size_t n);

  const std::string& keyId() const { return keyId_; }

 private:
  Outcome Run(client::Request& request, client::Answer& answer, int timeoutMs);
  template <typename Body>
  Outcome RunFor(client::Request& request, Body& body, int timeoutMs);
  // A request whose answer has no body.
  template <typename Body>
  Outcome Plain(uint8_t code, const Body& body, int timeoutMs);
  Outcome RsaJob(uint8_t code, const std::string& container, uint32_t keySpec, const uint8_t* in, size_t n,
                 std::vector<uint8_t>& out);

  ManagerLink& link_;
  std::string keyId_;
};

// The longest certificate a container holds.
inline constexpr size_t kMaxCertificate = sizeof(rec::CertificateData::cert);
// Container names in the key's code page, without their NUL.
inline constexpr size_t kMaxContainerName = 255;

}  // namespace qx::p11
