#pragma once
// The mechanisms the key really performs, and the digest work the module does for it.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pkcs11/cryptoki.h"

namespace qx::p11 {

enum class KeyAlg;

struct Mechanism {
  CK_MECHANISM_TYPE type;
  CK_ULONG minBits, maxBits;
  CK_FLAGS flags;
  bool rsa;                  // else SM2
  const EVP_MD* (*digest)();  // hashed in the module; nullptr: the caller's input goes to the key
  const uint8_t* digestInfo;  // DER prefix of the DigestInfo that the key pads and signs
  size_t digestInfoLength;
};

const std::vector<Mechanism>& Mechanisms();
const Mechanism* FindMechanism(CK_MECHANISM_TYPE type);
// CKA_ALLOWED_MECHANISMS of a private key.
std::vector<CK_ULONG> MechanismsFor(KeyAlg alg, bool decrypt);

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The bytes the key signs: DigestInfo(prefix || digest) of a hashing mechanism. false on failure.
bool FinishDigestInfo(const Mechanism& m, EVP_MD_CTX* ctx, std::vector<uint8_t>& out);

}  // namespace qx::p11
