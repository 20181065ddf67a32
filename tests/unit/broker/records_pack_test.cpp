#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "broker/records.h"

namespace {

using namespace qx::rec;

RequestHeader SampleHeader() {
  RequestHeader h;
  for (size_t i = 0; i < sizeof h; ++i) reinterpret_cast<uint8_t*>(&h)[i] = static_cast<uint8_t>(i * 31 + 1);
  return h;
}

TEST(RecordPack, AnswerWithoutBodyIsHeaderEchoAndStatus) {
  RequestHeader h = SampleHeader();
  std::vector<uint8_t> out(kAnswerCapacity, 0);
  uint32_t length = kAnswerCapacity;
  ASSERT_EQ(PackNoBody(h, 0x8010002A, out.data(), &length), qx::kOk);
  EXPECT_EQ(length, 544u);
  EXPECT_EQ(std::memcmp(out.data(), &h, kHeaderSize), 0);
  const uint8_t status[] = {0x2A, 0x00, 0x10, 0x80};
  EXPECT_EQ(std::memcmp(out.data() + 540, status, 4), 0);
  EXPECT_EQ(out[544], 0);
}

TEST(RecordPack, LargestAnswerFitsAndTooSmallACapacityChangesNothing) {
  RequestHeader h = SampleHeader();
  CertificateOut cert{};
  cert.cert[0] = 0x30;
  cert.length = 1;
  std::vector<uint8_t> out(kAnswerCapacity, 0xEE);
  uint32_t length = 2547;
  EXPECT_EQ(Pack(h, 0, cert, out.data(), &length), qx::kRefused);
  EXPECT_EQ(length, 2547u);
  EXPECT_EQ(out[0], 0xEE);
  length = kAnswerCapacity;
  ASSERT_EQ(Pack(h, 0, cert, out.data(), &length), qx::kOk);
  EXPECT_EQ(length, 2548u);
  EXPECT_EQ(out[544], 0x30);
  EXPECT_EQ(out[544 + 2000], 1);
}

}  // namespace
