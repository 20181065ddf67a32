// A keypad wait ends, answered as cancelled, as soon as its key leaves the key list or the manager
// ends: nothing may wait for a customer who can no longer answer at that key.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "key_test_support.h"
#include "keys/key_list.h"
#include "keys/key_operations.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;

// A key whose keypad stays busy for ever once a keypad verification reaches it (the customer never
// types), listed in a key list; the list's builder builds contexts of the fixture's key.
class KeypadWaitEndTest : public FakeKeyFixture {
 protected:
  KeypadWaitEndTest() : list_([this](const char* p) { return CKeyContext::Build(p, services_); }) { PlugNewKey(); }

  // A key of its own for every wait: one whose wait was ended still holds the answer it never sent.
  void PlugNewKey() {
    key_ = std::make_shared<FakeKey>();
    key_->Personalise("My key", "12345678");
    key_->hook = [this](const ByteBuffer& c) -> std::optional<KeyAnswer> {
      if (c == ByteBuffer{0x00, 0x20, 0x00, 0x01}) {
        key_->BusyForever(true);
        atKeypad_.set_value();
        return KeyAnswer{{}, 0x9000};
      }
      return std::nullopt;
    };
    backend_.Clear();
    backend_.Add(path_, key_, hid::kKeyVendor, hid::kKeyProduct);
    atKeypad_ = std::promise<void>();
    list_.AddKey(path_.c_str());
  }

  // Starts a keypad verification on the listed key and returns once the key is busy at its keypad.
  std::future<Status> VerifyOnKeypad() {
    std::shared_ptr<CKeyContext> ctx = list_.Find(path_.c_str());
    EXPECT_NE(ctx, nullptr);
    auto result = std::async(std::launch::async, [ctx] {
      uint32_t tries = 0;
      return keyops::VerifyPin(*ctx, nullptr, 0, &tries);
    });
    EXPECT_EQ(atKeypad_.get_future().wait_for(20s), std::future_status::ready);
    key_->WaitForReads(key_->reads() + 3);  // polled busy a few times
    return result;
  }

  std::promise<void> atKeypad_;
  CKeyList list_;
};

struct Leaving {
  const char* name;
  // How the key leaves the list (or the manager ends); runs off the test's thread, as the presence
  // worker would, since some ways wait for the card mutex.
  void (*leave)(CKeyList& list, const std::string& path);
};

const Leaving kLeavings[] = {
    {"removed by path", [](CKeyList& l, const std::string& p) { l.RemoveKey(p.c_str()); }},
    {"removed by entry", [](CKeyList& l, const std::string&) { l.RemoveEntry(l.Entries().at(0).id); }},
    // Plugged back before its removal was served: the new context is built while the old one waits.
    {"replaced by a new context", [](CKeyList& l, const std::string& p) { l.AddKey(p.c_str()); }},
    {"the manager ends", [](CKeyList& l, const std::string&) { l.EndKeypadWaits(); }},
};

TEST_F(KeypadWaitEndTest, AKeyLeavingTheListOrTheManagerEndingEndsItsKeypadWaitAsCancelled) {
  for (const Leaving& way : kLeavings) {
    SCOPED_TRACE(way.name);
    PlugNewKey();
    std::future<Status> verify = VerifyOnKeypad();
    auto left = std::async(std::launch::async, [&] { way.leave(list_, path_); });
    ASSERT_EQ(verify.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(verify.get(), kScardCancelledByUser);
    key_->BusyForever(false);  // the key plugged back is at rest
    ASSERT_EQ(left.wait_for(20s), std::future_status::ready);
    // The prompt of the wait was closed again.
    EXPECT_EQ(ui_.open, 0);
  }
}

TEST_F(KeypadWaitEndTest, AContextWhoseWaitsEndedStillRunsCommandsThatDoNotWaitForTheKeypad) {
  std::shared_ptr<CKeyContext> ctx = list_.Find(path_.c_str());
  ASSERT_NE(ctx, nullptr);
  ctx->EndKeypadWaits();
  uint8_t info0 = 0, tries = 0, changed = 0;
  EXPECT_EQ(keyops::GetPinInfo(*ctx, &info0, &tries, &changed), kOk);
  uint32_t left = 0;
  EXPECT_EQ(keyops::VerifyPin(*ctx, nullptr, 0, &left), kScardCancelledByUser);
}

}  // namespace
}  // namespace qx::test
