// The keys coming and going in the manager: the initial scan, arrival, removal, the end with the last
// key, shutdown, and the certificates in the user's stores all along.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "keys/key_operations.h"
#include "broker/manager_core.h"
#include "platform/msgbus.h"
#include "presence/headless_presence.h"
#include "support/thread_rules.h"
#include "tests/unit/platform/certstore_test_certs.h"
#include "tests/unit/presence/key_presence_support.h"

namespace {

using namespace qx;
using qx::devnotify::kDbtDeviceArrival;
using qx::devnotify::kDbtDeviceRemoveComplete;
using Names = std::vector<std::string>;

const Names kAlphaMy = {"Alpha Exchange", "Alpha Signature"};
const Names kAlphaGm = {"Alpha SM2 Signature"};
const Names kBravoMy = {"Bravo Exchange", "Bravo Signature"};
const Names kBravoGm = {"Bravo SM2 Signature"};

Names Sorted(Names a, const Names& b = {}) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

class KeyPresenceTest : public test::EmulatedKeysFixture {
 protected:
  // The presence of a manager without windows, around the core's key list.
  void StartManager(const std::string& bankUrl = "https://bank.example/ukey") {
    ManagerSettings settings;
    settings.bankUrl = bankUrl;
    presence_ = std::make_unique<CHeadlessPresence>(core_, settings, monitor_,
                                                    [this](const std::string& url) { opened_.push_back(url); });
    presence_->Start();
    Settle();
  }
  // Until the presence worker has served what came so far, and the loop's thread (this one) has run
  // what the worker handed back to it.
  void Settle() {
    presence_->Presence().WaitIdle();
    core_.RunPending();
  }
  void Event(uint32_t code, const std::string& name) {
    Broadcast(monitor_, code, name);
    Settle();
  }

  // Runs the core's loop once over whatever waits; false when the core had been stopped before.
  bool LoopStillRuns() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    bool served = false;
    core_.Watch(fds[0], [&] {
      served = true;
      core_.Stop();
    });
    EXPECT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_EQ(core_.Run(), 0);
    core_.Unwatch(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    return served;
  }

  // store|SHA-1 of every certificate in the stores, sorted.
  Names Thumbprints() {
    Names all;
    for (const certstore::Certificate& c : Store("")) all.push_back(c.store + "|" + c.sha1);
    return Sorted(all);
  }

  std::shared_ptr<CKeyContext> Listed(const std::string& name) {
    return core_.Keys().Find(emu::VirtualDevicePath(name).c_str());
  }

  test::BusOnlyMonitor monitor_;
  CManagerCore core_;
  ScopedUi coreUi_{core_.Services(), &ui_};
  std::unique_ptr<CHeadlessPresence> presence_;
  std::vector<std::string> opened_;
};

TEST_F(KeyPresenceTest, StartWithoutKeysRegistersNothingOpensNoSiteAndKeepsRunning) {
  StartManager();
  EXPECT_EQ(core_.Keys().Count(), 0u);
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(StoreNames("MY").empty());
  EXPECT_TRUE(StoreNames("TAVO-GM").empty());
  EXPECT_TRUE(ui_.prompts.empty());
  EXPECT_TRUE(LoopStillRuns());
  // A key's removal that leaves the list empty ends the program, even when it was empty before.
  Event(kDbtDeviceRemoveComplete, "ghost");
  EXPECT_FALSE(LoopStillRuns());
}

TEST_F(KeyPresenceTest, StartWithKeysRegistersEveryCertificateInItsStoreAndOpensTheSiteOnce) {
  Plug("alpha");
  Plug("bravo");
  StartManager();
  EXPECT_EQ(core_.Keys().Count(), 2u);
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://bank.example/ukey"}));
  EXPECT_TRUE(ui_.prompts.empty());  // both keys carry the customer's PIN
  EXPECT_EQ(StoreNames("MY"), Sorted(kAlphaMy, kBravoMy));
  EXPECT_EQ(StoreNames("TAVO-GM"), Sorted(kAlphaGm, kBravoGm));
  // Bound to the key's provider and container, with the key spec of the slot.
  for (const auto& c : Store("MY")) {
    ASSERT_TRUE(c.hasKeyProv);
    EXPECT_EQ(c.keyProv.providerName, presence::kKeyProviderName);
    EXPECT_EQ(c.keyProv.providerType, 1u);
    EXPECT_EQ(c.keyProv.containerName, "QXUKEY-RSA");
    const std::string name = certstore::DisplayName(c.der.data(), c.der.size());
    EXPECT_EQ(c.keyProv.keySpec, name.find("Exchange") != std::string::npos ? 1u : 2u) << name;
  }
  for (const auto& c : Store("TAVO-GM")) {
    EXPECT_EQ(c.keyProv.containerName, "QXUKEY-SM2");
    EXPECT_EQ(c.keyProv.keySpec, 2u);
    EXPECT_EQ(c.keyProv.providerType, 1u);
  }
}

TEST_F(KeyPresenceTest, FactoryPinKeyAtStartIsMadeToChangeItAndOpensTheSite) {
  Plug("fresh");
  clock_.Type("fresh", test::FactoryPinChangeInput());
  StartManager();
  presence_->PinThreads().Join();
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(ui_.prompts, (std::vector<int>{kPromptChangeFactoryPin}));
  EXPECT_EQ(ui_.open, 0);
  EXPECT_EQ(ui_.buttons, (std::vector<bool>{false, true}));
  EXPECT_EQ(ui_.Messages(), (std::vector<std::string>{"提示|修改PIN码成功，请牢记您的PIN码"}));
  uint8_t info0 = 0, tries = 0, changed = 0;
  ASSERT_EQ(keyops::GetPinInfo(*Listed("fresh"), &info0, &tries, &changed), kOk);
  EXPECT_EQ(changed, 1);
}

TEST_F(KeyPresenceTest, EveryNewKeyAtArrivalOpensTheSiteOnceAndListedKeysAreKept) {
  Plug("alpha");
  StartManager();
  std::shared_ptr<CKeyContext> alpha = Listed("alpha");
  ASSERT_TRUE(alpha);
  ASSERT_EQ(opened_.size(), 1u);

  // Arrival of a key already listed (a second interface of it): nothing new.
  Event(kDbtDeviceArrival, "alpha");
  EXPECT_EQ(opened_.size(), 1u);

  Plug("bravo");
  Plug("fresh");
  clock_.Type("fresh", "");  // the customer cancels the forced change on the keypad
  Event(kDbtDeviceArrival, "bravo");
  presence_->PinThreads().Join();
  EXPECT_EQ(opened_.size(), 3u);  // one for each of the two new keys
  EXPECT_EQ(Listed("alpha"), alpha);
  EXPECT_EQ(core_.Keys().Count(), 3u);
  EXPECT_EQ(ui_.prompts, (std::vector<int>{kPromptChangeFactoryPin}));  // only the factory-PIN key
  EXPECT_EQ(ui_.Messages(), (std::vector<std::string>{"提示|修改PIN码已取消"}));
  EXPECT_EQ(StoreNames("MY"), Sorted(kAlphaMy, kBravoMy));
  EXPECT_EQ(StoreNames("TAVO-GM"), Sorted(kAlphaGm, kBravoGm));
}

TEST_F(KeyPresenceTest, ArrivalWithoutAnAddressOpensNothing) {
  Plug("alpha");
  StartManager("");
  Plug("bravo");
  Event(kDbtDeviceArrival, "bravo");
  EXPECT_EQ(core_.Keys().Count(), 2u);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(KeyPresenceTest, UnpluggingOneOfTwoDeletesOnlyItsCertificatesFromBothStores) {
  Plug("alpha");
  Plug("bravo");
  StartManager();
  Unplug("alpha");
  Event(kDbtDeviceRemoveComplete, "alpha");
  EXPECT_EQ(core_.Keys().Count(), 1u);
  EXPECT_FALSE(Listed("alpha"));
  EXPECT_TRUE(Listed("bravo"));
  EXPECT_EQ(StoreNames("MY"), kBravoMy);
  EXPECT_EQ(StoreNames("TAVO-GM"), kBravoGm);
  EXPECT_TRUE(LoopStillRuns());

  Unplug("bravo");
  Event(kDbtDeviceRemoveComplete, "bravo");
  EXPECT_EQ(core_.Keys().Count(), 0u);
  EXPECT_TRUE(StoreNames("MY").empty());
  EXPECT_TRUE(StoreNames("TAVO-GM").empty());
  EXPECT_FALSE(LoopStillRuns());  // the last key gone ends the program
}

TEST_F(KeyPresenceTest, RemovalOfAKeyStillPresentChangesNothing) {
  Plug("alpha");
  StartManager();
  Event(kDbtDeviceRemoveComplete, "alpha");  // another interface of the key went
  EXPECT_TRUE(Listed("alpha"));
  EXPECT_EQ(StoreNames("MY"), kAlphaMy);
  EXPECT_TRUE(LoopStillRuns());
}

TEST_F(KeyPresenceTest, KeyPluggedBackBeforeItsRemovalIsServedGetsAFreshContext) {
  Plug("alpha");
  Plug("bravo");
  StartManager();
  const std::weak_ptr<CKeyContext> before = Listed("alpha");
  // Both events are served only once the key is back: the removal finds it, the arrival finds it
  // listed, and yet its old context talks to a device that is gone.
  Unplug("alpha");
  Plug("alpha");
  Event(kDbtDeviceRemoveComplete, "alpha");
  EXPECT_EQ(core_.Keys().Count(), 2u);
  Event(kDbtDeviceArrival, "alpha");
  EXPECT_TRUE(before.expired());
  const std::shared_ptr<CKeyContext> alpha = Listed("alpha");
  ASSERT_TRUE(alpha);
  uint8_t info0 = 0, tries = 0, changed = 0;
  EXPECT_EQ(keyops::GetPinInfo(*alpha, &info0, &tries, &changed), kOk);
  EXPECT_EQ(core_.Keys().Count(), 2u);
  EXPECT_EQ(StoreNames("MY"), Sorted(kAlphaMy, kBravoMy));
  // A key found at a later arrival is left as it is.
  Event(kDbtDeviceArrival, "bravo");
  EXPECT_EQ(Listed("alpha"), alpha);
}

TEST_F(KeyPresenceTest, APinEntryWindowWaitingForAKeyIsToldToQuitOnlyWhenAKeyGoes) {
  Plug("alpha");
  Plug("bravo");
  StartManager();
  std::string error;
  std::unique_ptr<msgbus::Window> pinWindow = msgbus::Window::Register("PIN码验证", "", &error);
  ASSERT_TRUE(pinWindow) << error;
  msgbus::Message m;

  Event(kDbtDeviceRemoveComplete, "alpha");  // alpha is still plugged in
  EXPECT_FALSE(pinWindow->Receive(m, 0));

  Unplug("alpha");
  Event(kDbtDeviceRemoveComplete, "alpha");
  ASSERT_TRUE(pinWindow->Receive(m, 0));
  EXPECT_EQ(m.id, msgbus::kWmQuit);
  EXPECT_FALSE(pinWindow->Receive(m, 0));  // once for the one key gone
}

TEST_F(KeyPresenceTest, EventsOfOtherDevicesChangeNothing) {
  Plug("alpha");
  StartManager();
  Plug("bravo");  // present, but only a key's own event may bring it in
  Unplug("alpha");
  struct Case {
    const char* what;
    uint32_t code, type;
    std::u16string name;
    uint32_t mask;
  } const cases[] = {
      {"USB disk arrival", kDbtDeviceArrival, devnotify::kDbtDevtypDeviceInterface,
       u"\\\\?\\USBSTOR#Disk&Ven_Acme&Prod_Stick&Rev_1.00#0001&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 0},
      {"USB disk removal", kDbtDeviceRemoveComplete, devnotify::kDbtDevtypDeviceInterface,
       u"\\\\?\\USBSTOR#Disk&Ven_Acme&Prod_Stick&Rev_1.00#0001&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 0},
      {"volume arrival", kDbtDeviceArrival, devnotify::kDbtDevtypVolume, u"", 0x10},
      {"volume removal", kDbtDeviceRemoveComplete, devnotify::kDbtDevtypVolume, u"", 0x10},
      {"other HID device", kDbtDeviceRemoveComplete, devnotify::kDbtDevtypDeviceInterface,
       u"\\\\?\\hid#vid_046d&pid_c52b#7&1#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0},
      {"key's product of another vendor", kDbtDeviceArrival, devnotify::kDbtDevtypDeviceInterface,
       u"\\\\?\\hid#vid_0926&pid_1234#7&1#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0},
      {"key's vendor, another product", kDbtDeviceRemoveComplete, devnotify::kDbtDevtypDeviceInterface,
       u"\\\\?\\hid#vid_0925&pid_1235#7&1#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0},
  };
  const std::shared_ptr<CKeyContext> alpha = Listed("alpha");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    monitor_.OnDeviceChange(c.code, c.type, c.name, c.mask);
    Settle();
    EXPECT_EQ(core_.Keys().Count(), 1u);
    EXPECT_EQ(Listed("alpha"), alpha);
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_EQ(StoreNames("MY"), kAlphaMy);
    EXPECT_EQ(StoreNames("TAVO-GM"), kAlphaGm);
  }
  EXPECT_TRUE(LoopStillRuns());
  // Letter case of the identifiers does not matter: the key's own event in capitals is acted on.
  monitor_.OnDeviceChange(kDbtDeviceRemoveComplete, devnotify::kDbtDevtypDeviceInterface,
                          u"\\\\?\\HID#VID_0925&PID_1234#EMU&ALPHA#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0);
  Settle();
  EXPECT_FALSE(Listed("alpha"));
  EXPECT_TRUE(StoreNames("MY").empty());
}

TEST_F(KeyPresenceTest, EveryRebuildRegistersAgainAndRepeatingItIsHarmless) {
  Plug("alpha");
  StartManager();
  const int before = ui_.rebuilds.load();
  // A certificate that went missing from a store meanwhile comes back with the next rebuild, which a
  // request (a written certificate) asks for through the user interface.
  ASSERT_EQ(DeleteCertFromMyStore(u"Alpha Exchange"), 0);
  ASSERT_EQ(DeleteCertFromNamedStore(u"Alpha SM2", "TAVO-GM"), 0);
  core_.Services().Ui().RebuildKeyTree();
  core_.Services().Ui().RebuildKeyTree();
  EXPECT_EQ(ui_.rebuilds.load(), before + 2);  // the window's own rebuild still runs
  EXPECT_EQ(StoreNames("MY"), kAlphaMy);
  EXPECT_EQ(StoreNames("TAVO-GM"), kAlphaGm);
  presence_->Presence().RebuildKeyTree();
  EXPECT_EQ(Store("MY").size(), 2u);
}

// The end removes the certificates, and whatever is still queued behind it (a rebuild that a request
// asked for, a key's arrival) registers none again.
TEST_F(KeyPresenceTest, ShutdownRemovesEveryCertificateAndNothingQueuedBehindItRegistersThemAgain) {
  Plug("alpha");
  Plug("bravo");
  StartManager();
  ASSERT_EQ(StoreNames("MY").size(), 4u);
  EXPECT_TRUE(presence_->Finish());
  EXPECT_TRUE(Store("").empty());

  core_.Services().Ui().RebuildKeyTree();
  Plug("xal");
  Event(kDbtDeviceArrival, "xal");
  Unplug("alpha");
  Event(kDbtDeviceRemoveComplete, "alpha");
  EXPECT_TRUE(presence_->Finish());
  EXPECT_TRUE(Store("").empty());
}

// Names contained in one another ("XAl", "Al") and two keys of one customer with the same names:
// after every plug and unplug the stores hold exactly the certificates of the keys plugged in and
// the user's own, and after the last key and the end only the user's own.
TEST_F(KeyPresenceTest, StoresHoldExactlyTheCertificatesOfThePluggedKeysWhateverTheirNames) {
  Names own;
  {
    auto db = certstore::Database::Open();
    ASSERT_NE(db, nullptr);
    const certstore::KeyProvInfo softToken{"c", "Some Software Provider", 1, 0, 2};
    long serial = 1;
    for (const auto& [store, name] : std::vector<std::pair<std::string, std::string>>{
             {"MY", "Al Signature"}, {"MY", "XAl Exchange"}, {"TAVO-GM", "Al SM2 Signature"}}) {
      const std::vector<uint8_t> der = test::CertWithCn(name, serial);
      ASSERT_TRUE(db->AddOrReplace(store, der.data(), der.size(), serial % 2 ? nullptr : &softToken));
      own.push_back(store + "|" + certstore::CertificateSha1(der.data(), der.size()));
      ++serial;
    }
  }
  std::map<std::string, Names> held;  // store|SHA-1 of each key's certificates, as first seen plugged
  std::set<std::string> plugged;
  auto expected = [&] {
    Names all = own;
    for (const std::string& k : plugged)
      if (auto it = held.find(k); it != held.end()) all.insert(all.end(), it->second.begin(), it->second.end());
    return Sorted(all);
  };
  // What the stores hold beyond what is expected: the certificates of a key plugged in for the first time.
  auto newlyHeld = [&] {
    const Names now = Thumbprints(), known = expected();
    Names added;
    std::set_difference(now.begin(), now.end(), known.begin(), known.end(), std::back_inserter(added));
    return added;
  };

  Plug("xal");
  StartManager();
  plugged.insert("xal");
  held["xal"] = newlyHeld();
  struct Step {
    bool plug;
    const char* key;
  } const steps[] = {{true, "al"},   {false, "al"},  {true, "al"},   {true, "al2"},
                     {false, "al"},  {false, "xal"}, {true, "al"},   {false, "al2"},
                     {false, "al"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.plug ? "plug " : "unplug ") + step.key);
    if (step.plug) {
      Plug(step.key);
      Event(kDbtDeviceArrival, step.key);
      plugged.insert(step.key);
    } else {
      Unplug(step.key);
      Event(kDbtDeviceRemoveComplete, step.key);
      plugged.erase(step.key);
    }
    if (step.plug && held.count(step.key) == 0) held[step.key] = newlyHeld();
    EXPECT_EQ(Thumbprints(), expected());
  }
  for (const auto& [key, certs] : held) EXPECT_EQ(certs.size(), 3u) << key;  // two in MY, one in TAVO-GM
  EXPECT_FALSE(LoopStillRuns());
  EXPECT_TRUE(presence_->Finish());
  EXPECT_EQ(Thumbprints(), Sorted(own));
}

// The core's loop serves the monitor: keys plugged and pulled on the virtual bus come and go.
TEST_F(KeyPresenceTest, TheLoopTakesInKeysPluggedAndPulledWhileItRuns) {
  Plug("alpha");
  StartManager();
  Plug("bravo");
  const std::string socket = AppearOnBus("bravo");
  EXPECT_TRUE(LoopStillRuns());
  Settle();
  EXPECT_TRUE(Listed("bravo"));
  EXPECT_EQ(opened_.size(), 2u);
  EXPECT_EQ(StoreNames("MY"), Sorted(kAlphaMy, kBravoMy));

  Unplug("bravo");
  ASSERT_EQ(::unlink(socket.c_str()), 0);
  EXPECT_TRUE(LoopStillRuns());
  Settle();
  EXPECT_FALSE(Listed("bravo"));
  EXPECT_EQ(StoreNames("MY"), kAlphaMy);
}

}  // namespace

// A key pulled and plugged in again while a request holds its card mutex (a verification waiting at
// the keypad): its old context cannot be torn down and its new one not built until the key is let go,
// but the loop's thread, which stands in for the window thread, and the other keys go on meanwhile.
TEST_F(KeyPresenceTest, KeyReturningWhileItsCardMutexIsHeldHoldsUpNeitherTheLoopNorTheOtherKeys) {
  Plug("alpha");
  Plug("bravo");
  StartManager();
  const std::string alphaPath = emu::VirtualDevicePath("alpha");
  const std::weak_ptr<CKeyContext> oldAlpha = Listed("alpha");
  ASSERT_FALSE(oldAlpha.expired());
  std::promise<void> taken;
  std::promise<void> letGo;
  std::thread request([&] {
    std::unique_ptr<NamedMutex> card = NamedMutex::Open(CardMutexName(alphaPath.c_str()));
    ASSERT_TRUE(card);
    ASSERT_EQ(card->Lock(), NamedMutex::WaitResult::kAcquired);
    taken.set_value();
    letGo.get_future().wait();
    card->Unlock();
  });
  taken.get_future().wait();
  threads::MarkWindowThread();  // a wait for a card mutex on this thread would end the program

  Unplug("alpha");
  Broadcast(monitor_, kDbtDeviceRemoveComplete, "alpha");
  Plug("alpha");
  Broadcast(monitor_, kDbtDeviceArrival, "alpha");
  EXPECT_TRUE(LoopStillRuns());
  // The list is not held: requests find bravo, and bravo answers.
  uint8_t info0 = 0, tries = 0, changed = 0;
  Status bravo = kScardUnexpected;
  std::thread([&] {
    std::shared_ptr<CKeyContext> ctx = Listed("bravo");
    bravo = ctx ? keyops::GetPinInfo(*ctx, &info0, &tries, &changed) : kScardNoKeyAtPosition;
  }).join();
  EXPECT_EQ(bravo, kOk);
  EXPECT_EQ(tries, 6);

  letGo.set_value();
  request.join();
  Settle();
  threads::ClearWindowThread();
  const std::shared_ptr<CKeyContext> newAlpha = Listed("alpha");
  ASSERT_TRUE(newAlpha);
  EXPECT_TRUE(oldAlpha.expired());
  EXPECT_EQ(newAlpha->Label(), "Alpha");
  EXPECT_EQ(StoreNames("MY"), Sorted(kAlphaMy, kBravoMy));
}
