#pragma once
// A CUKey on a scripted key: each expected command with its answer, and what the exchange recorded.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_key.h"
#include "transport/hid_manager.h"
#include "ukey/ukey.h"

namespace qx::testing {

// One exchange the key expects. command empty: accept whatever comes (checked by verify).
struct Step {
  Step() = default;
  Step(ByteBuffer c, ByteBuffer a = {}, uint16_t s = 0x9000, uint64_t d = 20)
      : command(std::move(c)), answer(std::move(a)), sw(s), settle(d) {}
  ByteBuffer command;
  ByteBuffer answer;
  uint16_t sw = 0x9000;
  uint64_t settle = 20;
  std::function<void(const ByteBuffer&)> verify = nullptr;
};

class UKeyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.Add(kKeyPath, key_);
    key_->UseClock(&clock_);
    ASSERT_EQ(hid_.Open(kKeyPath.c_str()), 1);
  }

  // Scripts the key: the i-th command gets the i-th step's answer; anything beyond gets 6D00.
  void Script(std::vector<Step> steps) {
    steps_ = std::move(steps);
    next_ = 0;
    key_->Respond([this](const ByteBuffer& command) {
      if (next_ >= steps_.size()) return KeyAnswer{{}, 0x6D00, 0};
      const Step& s = steps_[next_++];
      return KeyAnswer{s.answer, s.sw, 0};
    });
    firstCommand_ = key_->commands().size();
  }

  // The commands since Script, compared with the steps (bytes, settle delays, verifiers).
  void ExpectScriptFollowed() {
    auto commands = key_->commands();
    auto delays = key_->settleDelays();
    std::vector<ByteBuffer> sent(commands.begin() + firstCommand_, commands.end());
    ASSERT_EQ(sent.size(), steps_.size()) << "commands sent";
    for (size_t i = 0; i < steps_.size(); ++i) {
      SCOPED_TRACE("command " + std::to_string(i));
      if (!steps_[i].command.empty()) {
        EXPECT_EQ(ToHex(sent[i]), ToHex(steps_[i].command));
      }
      if (steps_[i].verify) steps_[i].verify(sent[i]);
      EXPECT_EQ(delays[firstCommand_ + i], steps_[i].settle);
    }
  }

  FakeClock clock_;
  ScopedClock scopedClock_{&clock_};
  std::shared_ptr<FakeKey> key_ = std::make_shared<FakeKey>(64);
  FakeBackend backend_;
  ScopedBackend scopedBackend_{&backend_};
  CHidManager hid_;
  CUKey ukey_{&hid_};
  std::vector<Step> steps_;
  size_t next_ = 0;
  size_t firstCommand_ = 0;
};

}  // namespace qx::testing
