#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "broker/msg_wnd.h"
#include "platform/msgbus.h"
#include "tests/unit/platform/scoped_runtime_dir.h"

namespace {

using namespace qx;

TEST(MessageWindow, ClientsFindItByTitleAndItsRequestsReachTheHandlerWithTheirSender) {
  qx::testing::ScopedRuntimeDir dir;
  std::mutex lock;
  std::condition_variable got;
  std::vector<std::vector<uint8_t>> seen;
  std::vector<ClientId> senders;
  QXUKeyMsgWnd wnd([&](const uint8_t* d, size_t n, const ClientId& sender) {
    std::lock_guard<std::mutex> l(lock);
    seen.emplace_back(d, d + n);
    senders.push_back(sender);
    got.notify_all();
  });
  std::string error;
  ASSERT_TRUE(wnd.Create(&error)) << error;
  msgbus::WindowRef host = msgbus::FindWindow("", "TAVO_QXUKEY_HOST_WINDOW");
  ASSERT_FALSE(host.empty());
  std::vector<uint8_t> request(544, 0x21), empty, tooBig(3001, 1);
  EXPECT_EQ(msgbus::SendCopyData(host, 0, 0, empty.data(), 0), msgbus::SendResult::kSent);
  EXPECT_EQ(msgbus::SendCopyData(host, 0, 0, tooBig.data(), tooBig.size()), msgbus::SendResult::kSent);
  EXPECT_EQ(msgbus::PostMessage(host, msgbus::kWmUser + 6, 0, 0), msgbus::SendResult::kSent);
  EXPECT_EQ(msgbus::SendCopyData(host, 5, 6, request.data(), request.size()), msgbus::SendResult::kSent);
  std::unique_lock<std::mutex> l(lock);
  ASSERT_TRUE(got.wait_for(l, std::chrono::seconds(20), [&] { return !seen.empty(); }));
  // Messages are handled in order: only the real request got through.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], request);
  // The sender as the socket vouches for it: this process, with its start time.
  ASSERT_EQ(senders.size(), 1u);
  EXPECT_EQ(senders[0], ClientIdOf(::getpid()));
  EXPECT_NE(senders[0].started, 0u);
  l.unlock();
  wnd.DestroyWindow();
  EXPECT_TRUE(msgbus::FindWindow("", "TAVO_QXUKEY_HOST_WINDOW").empty());
}

}  // namespace
