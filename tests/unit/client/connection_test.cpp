#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "client/connection.h"

namespace {

using namespace qx;

// Every test process gets a runtime folder of its own.
const std::string kRuntime = [] {
  char tmpl[] = "/tmp/qxukey-client-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("QXUKEY_RUNTIME_DIR", dir.c_str(), 1);
  return dir;
}();

struct RuntimeCleanup {
  ~RuntimeCleanup() { std::filesystem::remove_all(kRuntime); }
} cleanup;

TEST(ClientConnection, NoManagerWindowIsReportedAsSuch) {
  auto c = client::Connection::Open(1);
  ASSERT_TRUE(c);
  client::Request r(rec::kHello);
  client::Answer a;
  EXPECT_EQ(c->Call(r, a, 1000), client::CallResult::kNoManager);
}

TEST(ClientConnection, AnswerIsMatchedByTagAndLateAnswersAreSkipped) {
  auto host = msgbus::Window::Register(client::kHostWindowTitle, "");
  ASSERT_TRUE(host);
  auto c = client::Connection::Open(4321);
  ASSERT_TRUE(c);

  std::thread manager([&] {
    msgbus::Message m;
    ASSERT_TRUE(host->Receive(m, 5000));
    ASSERT_EQ(m.id, msgbus::kWmCopyData);
    ASSERT_GE(m.data.size(), rec::kHeaderSize);
    rec::RequestHeader h;
    std::memcpy(&h, m.data.data(), sizeof h);
    EXPECT_EQ(h.code, rec::kHello);
    std::string cls(h.replyClass);
    EXPECT_EQ(cls, c->replyClass());
    msgbus::WindowRef to = msgbus::FindWindow(cls, "");
    ASSERT_FALSE(to.empty());
    uint8_t stale[544] = {};
    msgbus::SendCopyData(to, 0, h.tag - 1, stale, sizeof stale);  // an answer to an earlier request
    std::vector<uint8_t> answer(548, 0);
    std::memcpy(answer.data(), &h, sizeof h);
    answer[544] = 0x77;
    msgbus::SendCopyData(to, 0, h.tag, answer.data(), answer.size());
  });
  client::Request r(rec::kHello);
  client::Answer a;
  EXPECT_EQ(c->Call(r, a, 5000), client::CallResult::kAnswered);
  manager.join();
  EXPECT_EQ(a.dispatchResult, 0u);
  EXPECT_EQ(a.status(), kOk);
  rec::ManagerToken t{};
  ASSERT_TRUE(a.GetBody(t));
  EXPECT_EQ(t.token, 0x77u);
}

TEST(ClientConnection, UnansweredRequestTimesOut) {
  auto host = msgbus::Window::Register(client::kHostWindowTitle, "");
  ASSERT_TRUE(host);
  auto c = client::Connection::Open(1);
  ASSERT_TRUE(c);
  client::Request r(0x40);
  client::Answer a;
  EXPECT_EQ(c->Call(r, a, 1), client::CallResult::kTimeout);
  msgbus::Message m;
  ASSERT_TRUE(host->Receive(m, 5000));  // it was sent all the same
  EXPECT_EQ(m.data.at(0), 0x40);
}

TEST(ClientConnection, WatchedWaitEndsWhenTheManagerGoesAway) {
  auto host = msgbus::Window::Register(client::kHostWindowTitle, "");
  ASSERT_TRUE(host);
  auto c = client::Connection::Open(1);
  ASSERT_TRUE(c);
  std::thread manager([&] {
    msgbus::Message m;
    ASSERT_TRUE(host->Receive(m, 5000));
    host.reset();  // ends without answering
  });
  client::Request r(rec::kVerifyPin);
  client::Answer a;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->Call(r, a, 60000, 50), client::CallResult::kNoManager);
  manager.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
