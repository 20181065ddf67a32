#include "support/algorithm_name.h"

#include "base/status.h"

namespace qx {
namespace {

// A record may hold 1 or 2, which the host reads as the RSA identifiers.
uint16_t Normalised(uint16_t id) { return id == 1 ? kAlgRsaKeyx : id == 2 ? kAlgRsaSign : id; }

}  // namespace

AlgorithmFamily FamilyOf(uint16_t id) {
  switch (Normalised(id)) {
    case 0: return AlgorithmFamily::kNone;
    case kAlgRsaSign:
    case kAlgRsaKeyx: return AlgorithmFamily::kRsa;
    // The key's elliptic-curve pairs are SM2 pairs on the 256-bit curve.
    case kAlgEccSign:
    case kAlgEccKeyx: return AlgorithmFamily::kSm2;
    default: return AlgorithmFamily::kUnknown;
  }
}

std::string AlgorithmName(uint16_t id, uint32_t keyBits) {
  const bool exchange = Normalised(id) == kAlgRsaKeyx || Normalised(id) == kAlgEccKeyx;
  const std::string use = exchange ? " exchange" : " signature";
  switch (FamilyOf(id)) {
    case AlgorithmFamily::kNone: return "none";
    case AlgorithmFamily::kRsa: return (keyBits != 0 ? "RSA-" + std::to_string(keyBits) : "RSA") + use;
    case AlgorithmFamily::kSm2: return "SM2" + use;
    case AlgorithmFamily::kUnknown: break;
  }
  return "unknown";
}

}  // namespace qx
