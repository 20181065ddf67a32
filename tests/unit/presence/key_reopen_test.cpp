// A key whose device could not be opened when it came (udev had not yet given the user access) is
// listed with nothing on it; when the system reports it again, it is built anew and served.
#include <gtest/gtest.h>

#include <set>

#include "broker/manager_core.h"
#include "presence/headless_presence.h"
#include "tests/unit/presence/key_presence_support.h"

namespace {

using namespace qx;
using qx::devnotify::kDbtDeviceArrival;

// The emulated keys, except that the devices named in refused do not open.
class RefusingBackend : public hid::IBackend {
 public:
  explicit RefusingBackend(hid::IBackend& inner) : inner_(inner) {}
  bool Enumerate(std::vector<hid::DeviceInfo>& out) override { return inner_.Enumerate(out); }
  std::unique_ptr<hid::IDevice> Open(const std::string& path) override {
    return refused.count(path) ? nullptr : inner_.Open(path);
  }
  std::set<std::string> refused;

 private:
  hid::IBackend& inner_;
};

class KeyReopenTest : public test::EmulatedKeysFixture {
 protected:
  KeyReopenTest() : refusing_(backend_) { hid::SetBackend(&refusing_); }

  void StartManager() {
    ManagerSettings settings;
    settings.bankUrl = "https://bank.example/ukey";
    presence_ = std::make_unique<CHeadlessPresence>(core_, settings, monitor_,
                                                    [this](const std::string& url) { opened_.push_back(url); });
    presence_->Start();
    Settle();
  }
  // Until the presence worker has served what came so far and this thread ran what it handed back.
  void Settle() {
    presence_->Presence().WaitIdle();
    core_.RunPending();
  }
  void Reported(const std::string& name) {
    Broadcast(monitor_, kDbtDeviceArrival, name);
    Settle();
  }
  std::shared_ptr<CKeyContext> Listed(const std::string& name) {
    return core_.Keys().Find(emu::VirtualDevicePath(name).c_str());
  }

  RefusingBackend refusing_;
  test::BusOnlyMonitor monitor_;
  CManagerCore core_;
  ScopedUi coreUi_{core_.Services(), &ui_};
  std::unique_ptr<CHeadlessPresence> presence_;
  std::vector<std::string> opened_;
};

TEST_F(KeyReopenTest, AKeyListedWithoutItsDeviceIsBuiltAgainWhenReportedAgain) {
  Plug("alpha");
  Plug("bravo");
  refusing_.refused.insert(emu::VirtualDevicePath("alpha"));
  StartManager();
  std::shared_ptr<CKeyContext> empty = Listed("alpha");
  std::shared_ptr<CKeyContext> bravo = Listed("bravo");
  ASSERT_TRUE(empty && bravo);
  EXPECT_EQ(empty->Label(), "");
  EXPECT_EQ(StoreNames("MY"), (std::vector<std::string>{"Bravo Exchange", "Bravo Signature"}));

  // Reported again while the node still refuses: another context that holds nothing, nothing else.
  Reported("alpha");
  EXPECT_EQ(Listed("alpha")->Label(), "");
  EXPECT_EQ(core_.Keys().Count(), 2u);

  refusing_.refused.clear();
  Reported("alpha");
  std::shared_ptr<CKeyContext> alpha = Listed("alpha");
  ASSERT_TRUE(alpha);
  EXPECT_NE(alpha, empty);
  EXPECT_EQ(alpha->Label(), "Alpha");
  EXPECT_TRUE(alpha->HidManager()->IsOpen());
  EXPECT_EQ(core_.Keys().Count(), 2u);
  EXPECT_EQ(Listed("bravo"), bravo);  // the key that worked is left alone
  EXPECT_EQ(StoreNames("MY"),
            (std::vector<std::string>{"Alpha Exchange", "Alpha Signature", "Bravo Exchange", "Bravo Signature"}));
  EXPECT_EQ(opened_.size(), 1u);  // the site opened when the keys first came, not again

  // A key that works is not rebuilt by a further report of it.
  Reported("alpha");
  EXPECT_EQ(Listed("alpha"), alpha);
}

}  // namespace
