#include "support/algorithm_name.h"

#include <gtest/gtest.h>

namespace {

// The names scripts read beside each number; the key may store 1 and 2 for the RSA pairs.
TEST(AlgorithmName, EveryIdentifierOfAKeyPairHasItsName) {
  struct Case {
    uint16_t id;
    uint32_t bits;
    const char* name;
    qx::AlgorithmFamily family;
  } cases[] = {
      {0x2400, 2048, "RSA-2048 signature", qx::AlgorithmFamily::kRsa},
      {0xA400, 1024, "RSA-1024 exchange", qx::AlgorithmFamily::kRsa},
      {0xA400, 0, "RSA exchange", qx::AlgorithmFamily::kRsa},
      {2, 2048, "RSA-2048 signature", qx::AlgorithmFamily::kRsa},
      {1, 0, "RSA exchange", qx::AlgorithmFamily::kRsa},
      {0x3E00, 512, "SM2 signature", qx::AlgorithmFamily::kSm2},
      {0xBE00, 0, "SM2 exchange", qx::AlgorithmFamily::kSm2},
      {0, 0, "none", qx::AlgorithmFamily::kNone},
      {0x6601, 0, "unknown", qx::AlgorithmFamily::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qx::AlgorithmName(c.id, c.bits), c.name);
    EXPECT_EQ(qx::FamilyOf(c.id), c.family);
  }
}

}  // namespace
