// Answers reach the client's reply window by its class, also after the client replaced the window.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "broker/reply_windows.h"
#include "platform/msgbus.h"
#include "tests/unit/platform/scoped_runtime_dir.h"

namespace {

namespace mb = qx::msgbus;

const std::vector<uint8_t> kAnswer = {0x51, 0x58, 0x00, 0xFF};

TEST(ReplyWindows, AnswerReachesTheWindowOfTheClassWhileItComesAndGoes) {
  qx::testing::ScopedRuntimeDir runtime;
  qx::CReplyWindows windows;
  std::unique_ptr<mb::Window> window;
  // Every step: the client's window after the step, the reply sent, whether the window receives it.
  struct Step {
    const char* what;
    bool replace;  // a new window of the class instead of the one there (none to begin with)
    bool remove;
    uint32_t result;
  } steps[] = {
      {"first answer: looked up", true, false, 0},
      {"the next: remembered", false, false, 1},
      {"the client replaced its window", true, false, 2},
      {"the client closed its window", false, true, 3},
      {"the client opened one again", true, false, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.replace || s.remove) window.reset();
    if (s.replace) {
      window = mb::Window::Register("", "QXUKeyReplyTest");
      ASSERT_NE(window, nullptr);
    }
    windows.Send("QXUKeyReplyTest", s.result, 0x1000 + s.result, kAnswer.data(), kAnswer.size());
    if (s.remove) {
      EXPECT_EQ(windows.Remembered(), 0u) << "a class without a window is forgotten";
      continue;
    }
    EXPECT_EQ(windows.Remembered(), 1u);
    mb::Message m;
    ASSERT_TRUE(window->Receive(m, 5000));
    EXPECT_EQ(m.id, mb::kWmCopyData);
    EXPECT_EQ(m.wParam, s.result);
    EXPECT_EQ(m.lParam, 0x1000u + s.result);
    EXPECT_EQ(m.data, kAnswer);
    EXPECT_FALSE(window->Receive(m, 0)) << "exactly one answer";
  }
}

}  // namespace
