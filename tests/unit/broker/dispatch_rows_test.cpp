#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "broker/dispatch_ops.h"
#include "broker/op_table.h"
#include "tests/unit/keys/key_test_support.h"

namespace qx::test {
namespace {

class DispatchRowsTest : public FakeKeyFixture {
 protected:
  void SetUp() override {
    ctx_ = Build();
    key_->ClearLog();
  }
  std::shared_ptr<CKeyContext> ctx_;
};

// Walks the rows themselves, so that a new request code is covered the day its row is added.
TEST_F(DispatchRowsTest, EveryCodeRefusesABodyOneByteShortBeforeTheKeyHearsOfIt) {
  // A short request normally gets the refusal of rec::Unpack; these codes answer otherwise.
  const std::map<uint8_t, Status> ownRefusal = {{rec::kGetRandom, kScardInvalidValue}};
  std::set<uint8_t> seen;
  size_t withBody = 0;
  for (auto family : ops::kFamilies) {
    for (const ops::Row& row : family()) {
      EXPECT_TRUE(seen.insert(row.code).second) << "two rows for code " << int(row.code);
      EXPECT_EQ(ops::FindRow(row.code), &row) << int(row.code);
      if (row.bodySize == 0) continue;
      ++withBody;
      rec::RequestHeader header{};
      header.code = row.code;
      header.tag = 0x600D0000u + row.code;
      std::vector<uint8_t> request(rec::kHeaderSize + row.bodySize - 1, 0);
      std::memcpy(request.data(), &header, sizeof header);

      uint8_t answer[rec::kAnswerCapacity] = {};
      uint32_t length = sizeof answer;
      key_->ClearLog();
      ASSERT_TRUE(RunOperation(*ctx_, row.code, request.data(), request.size(), header, answer, &length))
          << int(row.code);

      auto it = ownRefusal.find(row.code);
      const Status expected = it == ownRefusal.end() ? kRefused : it->second;
      Status st = kOk;
      std::memcpy(&st, answer + rec::kStatusOffset, sizeof st);
      EXPECT_EQ(st, expected) << "code " << int(row.code);
      EXPECT_EQ(length, rec::kAnswerBodyOffset + row.answerSize) << "code " << int(row.code);
      EXPECT_EQ(std::memcmp(answer, &header, sizeof header), 0) << "code " << int(row.code);
      for (size_t i = rec::kAnswerBodyOffset; i < length; ++i)
        ASSERT_EQ(answer[i], 0) << "code " << int(row.code) << " answer byte " << i;
      EXPECT_EQ(key_->CountCommands(), 0u) << "code " << int(row.code) << " reached the key";
    }
  }
  EXPECT_TRUE(ui_.infos.empty());
  EXPECT_TRUE(ui_.prompts.empty());
  // A table that lost its rows would pass the loop above without checking anything.
  EXPECT_GT(withBody, 0u);
  EXPECT_EQ(key_->protocolViolations, 0);
}

TEST_F(DispatchRowsTest, CodesWithoutRowAreNotAnswered) {
  for (uint8_t code : std::vector<uint8_t>{rec::kHello, rec::kEnumKeys, rec::kPing, rec::kReserveKey, 0x09, 0xFF}) {
    rec::RequestHeader header{};
    header.code = code;
    std::vector<uint8_t> request(rec::kHeaderSize + 8, 0);
    uint8_t answer[rec::kAnswerCapacity] = {};
    uint32_t length = sizeof answer;
    EXPECT_FALSE(RunOperation(*ctx_, code, request.data(), request.size(), header, answer, &length)) << int(code);
    EXPECT_EQ(length, sizeof answer) << int(code);
    EXPECT_EQ(key_->CountCommands(), 0u);
  }
}

}  // namespace
}  // namespace qx::test
