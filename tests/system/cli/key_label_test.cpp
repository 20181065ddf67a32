// A key label given to qxukey-emu in the locale's encoding is stored as the ANSI text (GBK) that the
// manager reads, so the manager lists it as it was typed; what GBK cannot hold is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "bounded_run.h"

namespace {

using namespace qxtest;

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

class KeyLabel : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LC_ALL", "C.UTF-8", 1); }
  void TearDown() override { ::unsetenv("LC_ALL"); }
  SystemEnv env_;
};

TEST_F(KeyLabel, ChineseLabelIsListedByTheManagerAsItWasTyped) {
  const std::string label = "工资卡";
  ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "create", "k1", "--label", label, "--factory-pin"}).exit, 0);
  const std::string status = qxtest::Run({Bin("qxukey-emu"), "status", "k1", "--json"}).out;
  EXPECT_EQ(JsonField(status, "label_hex"), "B9A4D7CABFA8") << status;  // GBK on the key
  EXPECT_EQ(JsonField(status, "label"), label) << status;

  ASSERT_TRUE(env_.StartEmulator({"k1"}));
  ASSERT_TRUE(env_.StartManager(1)) << ReadFile(env_.ManagerLog());
  const std::string list = env_.Q({"list"}).out;
  EXPECT_EQ(JsonField(list, "label"), label) << list;
  EXPECT_NE(qxtest::Run({Bin("qxukey"), "list"}).out.find("label: " + label), std::string::npos);
}

TEST_F(KeyLabel, LabelGbkCannotHoldIsRefusedAndNoKeyIsMade) {
  struct Case {
    std::string label;
    int exit;
    std::string inError;
  } cases[] = {
      {"卡\xF0\x9F\x98\x80", 2, "holds a character that GBK cannot hold"},
      {"\xFF", 2, "not valid UTF-8 text"},
      {Repeat("卡", 33), 1, "at most 64 bytes"},  // 66 bytes in GBK
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inError);
    Outcome o = RunBounded({Bin("qxukey-emu"), "create", "k2", "--label", c.label}, env_.Path("."));
    EXPECT_EQ(o.exit, c.exit);
    EXPECT_NE(o.err.find(c.inError), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(env_.Data() + "/emulator/k2.key"));
  }
}

}  // namespace
