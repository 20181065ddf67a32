// The request threads of a running manager core, seen from a client: a request for which no thread
// can be had is answered all the same, and the end of serving ends every keypad wait first and lets
// no request reach the user interface after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <cstring>
#include <thread>

#include "broker/manager_core.h"
#include "client/connection.h"
#include "tests/unit/keys/key_test_support.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;
constexpr int kAnswerWaitMs = 20000;  // a bound that fails a broken test instead of hanging it

// The manager's core over the fixture's fake key, with its request window on the test's own bus and
// request threads that the test can refuse.
class RequestEndTest : public FakeKeyFixture {
 protected:
  RequestEndTest() { Serve(); }

  // A new core: its request threads are all new, none is parked yet.
  void Serve() {
    client_.reset();
    core_.reset();
    core_ = std::make_unique<CManagerCore>();
    core_->SetRequestThreadStarter([this](std::function<void()> threadMain) {
      if (refuse_.load() > 0) {
        --refuse_;
        return false;
      }
      std::thread(std::move(threadMain)).detach();
      return true;
    });
    core_->Keys().AddKey(path_.c_str());
    std::string error;
    EXPECT_TRUE(core_->StartMessageWindow(&error)) << error;
    client_ = client::Connection::Open(1, &error);
    EXPECT_NE(client_, nullptr) << error;
  }
  ~RequestEndTest() override { core_.reset(); }

  client::Answer Call(client::Request req) {
    client::Answer a;
    EXPECT_EQ(client_->Call(req, a, kAnswerWaitMs), client::CallResult::kAnswered);
    return a;
  }

  std::atomic<int> refuse_{0};
  std::unique_ptr<CManagerCore> core_;
  std::unique_ptr<client::Connection> client_;
};

struct Refused {
  const char* name;
  client::Request request;
};

TEST_F(RequestEndTest, ARequestThatGetsNoThreadIsAnsweredAsRefusedAndNothingOfItRuns) {
  const Refused cases[] = {
      {"hello", client::Request(rec::kHello)},
      {"ping", client::Request(rec::kPing)},
      {"pin info", client::Request(rec::kGetPinInfo)},
      {"reserve the key", client::Request(rec::kReserveKey)},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    Serve();
    // Every thread the core has runs a request that waits at the keypad, and no new one can be had.
    refuse_ = 1000000;
    std::promise<void> atKeypad;
    key_->hook = [&](const ByteBuffer& cmd) -> std::optional<KeyAnswer> {
      if (cmd == ByteBuffer{0x00, 0x20, 0x00, 0x01}) {
        key_->BusyForever(true);
        atKeypad.set_value();
        return KeyAnswer{{}, 0x9000};
      }
      return std::nullopt;
    };
    auto waiting = std::async(std::launch::async, [] {
      auto other = client::Connection::Open(2);
      client::Request req(rec::kVerifyPin, rec::PinBlock{});
      client::Answer a;
      return other && other->Call(req, a, kAnswerWaitMs) == client::CallResult::kAnswered ? a.status() : 0u;
    });
    ASSERT_EQ(atKeypad.get_future().wait_for(20s), std::future_status::ready);
    key_->ClearLog();

    client::Answer a = Call(c.request);
    EXPECT_EQ(a.dispatchResult, rec::kDispatchRan);
    EXPECT_EQ(a.raw.size(), rec::kAnswerSizeNoBody);
    EXPECT_EQ(a.status(), kScardNoMemory);
    EXPECT_EQ(key_->CountIns(0x21), 0u);  // no PIN state read
    EXPECT_EQ(core_->Keys().FirstEntry()->reserved.load(), 0u);

    // Threads can be had again and the customer has typed at the key: the next one runs.
    refuse_ = 0;
    key_->BusyForever(false);
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kOk);
    a = Call(c.request);
    EXPECT_EQ(a.dispatchResult, rec::kDispatchRan);
    if (c.request.code() != rec::kPing) {
      EXPECT_EQ(a.status(), kOk);
    }
    key_->hook = nullptr;
  }
}

TEST_F(RequestEndTest, TheEndOfServingEndsAKeypadWaitAndNoRequestReachesTheWindowsAfterIt) {
  // The windows of the manager: open while the request waits at the keypad, destroyed after the end.
  auto windows = std::make_unique<ScriptedUi>();
  auto windowsIn = std::make_unique<ScopedUi>(core_->Services(), windows.get());
  std::promise<void> atKeypad;
  key_->hook = [&](const ByteBuffer& c) -> std::optional<KeyAnswer> {
    if (c == ByteBuffer{0x00, 0x20, 0x00, 0x01}) {
      key_->BusyForever(true);  // the customer never types
      atKeypad.set_value();
      return KeyAnswer{{}, 0x9000};
    }
    return std::nullopt;
  };
  auto verify = std::async(std::launch::async, [&] {
    client::Request req(rec::kVerifyPin, rec::PinBlock{});
    return Call(req);
  });
  ASSERT_EQ(atKeypad.get_future().wait_for(20s), std::future_status::ready);
  key_->WaitForReads(key_->reads() + 3);
  EXPECT_EQ(windows->prompts.size(), 1u);

  EXPECT_TRUE(core_->EndRequests(20s));
  EXPECT_EQ(core_->RunningRequests(), 0u);
  EXPECT_EQ(windows->open, 0);
  windowsIn.reset();
  windows.reset();  // whatever a request still did with them would now touch freed memory

  ASSERT_EQ(verify.wait_for(20s), std::future_status::ready);
  client::Answer a = verify.get();
  EXPECT_EQ(a.dispatchResult, rec::kDispatchRan);
  EXPECT_EQ(a.status(), kScardCancelledByUser);
  // Nothing is served any more.
  client::Answer late;
  client::Request hello(rec::kHello);
  EXPECT_NE(client_->Call(hello, late, 200), client::CallResult::kAnswered);
}

}  // namespace
}  // namespace qx::test
