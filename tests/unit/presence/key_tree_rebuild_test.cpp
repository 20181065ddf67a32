// A rebuild of the key tree registers the listed keys' certificates before anything is drawn, with no
// view at all, and registers nothing once the program ends.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keys/key_list.h"
#include "presence/key_presence.h"
#include "tests/unit/presence/key_presence_support.h"

namespace {

using namespace qx;
using Names = std::vector<std::string>;

class KeyTreeRebuildTest : public test::EmulatedKeysFixture {
 protected:
  // The stores as the drawing finds them, one entry per drawing.
  struct Drawn {
    Names my;
    Names gm;
  };

  CKeyPresence& Presence() {
    if (!presence_) {
      CKeyPresence::Actions actions;
      actions.drawKeyTree = [this] { drawn_.push_back({StoreNames("MY"), StoreNames("TAVO-GM")}); };
      presence_ = std::make_unique<CKeyPresence>(keys_, "", std::move(actions));
    }
    return *presence_;
  }
  static UsbEvtInfo KeyEvent() {
    UsbEvtInfo e;
    e.strVendorId = u"0925";
    e.strProductId = u"1234";
    return e;
  }

  CKeyList keys_;
  std::unique_ptr<CKeyPresence> presence_;
  std::vector<Drawn> drawn_;
};

TEST_F(KeyTreeRebuildTest, EveryRebuildRegistersTheListedKeysBeforeTheTreeIsDrawn) {
  const Names alphaMy = {"Alpha Exchange", "Alpha Signature"};
  const Names bothMy = {"Alpha Exchange", "Alpha Signature", "Bravo Exchange", "Bravo Signature"};
  const Names bothGm = {"Alpha SM2 Signature", "Bravo SM2 Signature"};
  struct Step {
    const char* what;
    std::function<void()> act;
    bool draws;
    Names my;  // what the drawing finds
    Names gm;
  } steps[] = {
      {"the first scan", [&] { Plug("alpha"); Presence().InitialScan(); }, true, alphaMy, {"Alpha SM2 Signature"}},
      {"a key's arrival", [&] { Plug("bravo"); Presence().OnDeviceArrival(KeyEvent()); }, true, bothMy, bothGm},
      // A certificate taken out of a store meanwhile is back before the tree shows it.
      {"a rebuild asked for",
       [&] {
         ASSERT_EQ(DeleteCertFromMyStore(u"Bravo Exchange"), 0);
         Presence().RebuildKeyTree();
       },
       true, bothMy, bothGm},
      {"after the end", [&] { Presence().Shutdown(); Presence().RebuildKeyTree(); }, true, {}, {}},
      // The worker takes no more steps: nothing is drawn either.
      {"an arrival after the end", [&] { Presence().OnDeviceArrival(KeyEvent()); }, false, {}, {}},
  };
  size_t drawings = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    Presence().WaitIdle();
    if (s.draws) ++drawings;
    ASSERT_EQ(drawn_.size(), drawings);
    if (!s.draws) continue;
    EXPECT_EQ(drawn_.back().my, s.my);
    EXPECT_EQ(drawn_.back().gm, s.gm);
  }
}

}  // namespace
