#pragma once
// The objects of a token: for every key pair of a container its private key, its public key and its
// certificate, made from what the manager answers.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/attributes.h"

namespace qx::p11 {

enum class KeyAlg { kRsa, kSm2 };

// One key pair of a container as the key holds it.
struct PairData {
  std::string container;      // the name in the key's code page, as requests carry it
  std::string containerUtf8;  // the same for labels
  uint32_t keySpec = 0;          // 2 signature, 1 exchange
  KeyAlg alg = KeyAlg::kRsa;
  std::vector<uint8_t> modulus;      // RSA
  std::array<uint8_t, 64> point{};   // SM2: X, Y
  std::vector<uint8_t> certificate;  // DER; empty when the pair has none
  bool aloneInContainer = false;     // deleting the container takes nothing else with it
};

struct Object {
  std::string identity;  // stable across reloads: container, key keySpec and class
  CK_OBJECT_CLASS cls = CKO_DATA;
  AttributeSet attrs;
  // Keys: which pair to name in requests, and what the key does with it.
  std::string container;
  uint32_t keySpec = 0;
  KeyAlg alg = KeyAlg::kRsa;
  size_t outputBytes = 0;  // signature length: the modulus, or r || s
  bool sign = false;
  bool decrypt = false;
  bool destroyable = false;
};

std::vector<std::shared_ptr<Object>> BuildObjects(const std::vector<PairData>& pairs);

// The CKA_ID of a key pair: SHA-1 of the RSA modulus, or of the SM2 point 04 || X || Y, so that a
// certificate finds its keys by its own public key.
std::vector<uint8_t> RsaKeyId(const std::vector<uint8_t>& modulus);
std::vector<uint8_t> Sm2KeyId(const std::array<uint8_t, 64>& point);

// What a DER certificate says of itself; false when it does not parse.
struct CertificateFields {
  std::vector<uint8_t> subject, issuer, serial;  // DER
  std::vector<uint8_t> keyId;                    // as RsaKeyId / Sm2KeyId of its public key, or empty
  std::vector<uint8_t> rsaModulus;               // when its key is RSA
  std::vector<uint8_t> ecPoint;                  // 04 || X || Y when its key is on a curve
};
bool ReadCertificate(const std::vector<uint8_t>& der, CertificateFields& out);

}  // namespace qx::p11
