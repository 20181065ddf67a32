// Slots and tokens: one token per key the manager lists, its texts and PIN flags, slots that stay with
// their key, and plugs and pulls reported as slot events.
#include <algorithm>
#include <cstring>
#include <thread>

#include "module_fixture.h"
#include "pkcs11/slots.h"
#include "support/encodings.h"

namespace qxtest {
namespace {

std::string Field(const unsigned char* f, size_t n) { return std::string(reinterpret_cast<const char*>(f), n); }

std::string Gbk(const std::string& utf8) {
  std::string out;
  EXPECT_TRUE(qx::ConvertText("UTF-8", "GBK", utf8.data(), utf8.size(), out));
  return out;
}

class TokenSlots : public ModuleTest {
 protected:
  std::vector<std::string> KeyNames() const override { return {"k1", "k2"}; }
  CK_TOKEN_INFO Info(size_t slotIndex) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(Slots().at(slotIndex), &info), CKR_OK);
    return info;
  }
  // The slot event reported now, or 0 when there is none.
  CK_SLOT_ID Event() {
    CK_SLOT_ID id = 0;
    CK_RV rv = f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr);
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_NO_EVENT) << rv;
    return rv == CKR_OK ? id : 0;
  }
  void Unplug(const std::string& keyId, std::vector<FakeKey>& parked) {
    WithKeys([&](std::vector<FakeKey>& keys) {
      for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->keyId == keyId) {
          parked.push_back(*it);
          keys.erase(it);
          return;
        }
      }
    });
  }
};

TEST_F(TokenSlots, EachListedKeyIsATokenWithItsTextsPaddedAsTheStandardSays) {
  std::vector<CK_SLOT_ID> present = Slots(true);
  ASSERT_EQ(present.size(), 2u);
  CK_TOKEN_INFO info = Info(0);
  EXPECT_EQ(Field(info.label, 32), "Key k1" + std::string(26, ' '));
  EXPECT_EQ(Field(info.manufacturerID, 32), "QXUKey" + std::string(26, ' '));
  // The serial text has 18 characters; the field keeps its last 16, where keys differ.
  EXPECT_EQ(Field(info.serialNumber, 16), "EMU0123456789-k1");
  const CK_FLAGS always = CKF_PROTECTED_AUTHENTICATION_PATH | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_RNG;
  EXPECT_EQ(info.flags & always, always);
  EXPECT_EQ(info.flags & CKF_WRITE_PROTECTED, 0u);
  // The keypad guards each signature: a program has no login to do first, and NSS asks no PIN dialog.
  EXPECT_EQ(info.flags & CKF_LOGIN_REQUIRED, 0u);
}

TEST_F(TokenSlots, AChineseLabelIsUtf8AndCutOnlyBetweenCharacters) {
  struct Case {
    std::string label, field;
  } cases[] = {
      {"中文密钥", "中文密钥" + std::string(32 - 12, ' ')},
      // Eleven characters of three bytes: the eleventh would cross the 32nd byte.
      {"一二三四五六七八九十百", "一二三四五六七八九十" + std::string(2, ' ')},
  };
  for (const Case& c : cases) {
    WithKeys([&](std::vector<FakeKey>& keys) { keys[0].label = Gbk(c.label); });
    // A key whose texts changed is a new key to the list only when it comes again; start afresh.
    f_->C_Finalize(nullptr);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Field(Info(0).label, 32), c.field) << c.label;
  }
}

TEST_F(TokenSlots, PinFlagsFollowTheKeysTriesAndFactoryPin) {
  struct Case {
    uint16_t tries;
    bool changed;
    CK_FLAGS flags;
  } cases[] = {
      {6, true, 0},
      {5, true, CKF_USER_PIN_COUNT_LOW},
      {1, true, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {0, true, CKF_USER_PIN_LOCKED},
      {6, false, CKF_USER_PIN_TO_BE_CHANGED},
  };
  const CK_FLAGS pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED |
                            CKF_USER_PIN_TO_BE_CHANGED;
  for (const Case& c : cases) {
    WithKeys([&](std::vector<FakeKey>& keys) {
      keys[0].triesLeft = c.tries;
      keys[0].defaultPinChanged = c.changed;
    });
    EXPECT_EQ(TokenFlags(0) & pinFlags, c.flags) << c.tries << " tries, changed " << c.changed;
  }
}

TEST_F(TokenSlots, SlotsStayWithTheirKeysAndPlugsAndPullsAreEvents) {
  std::vector<CK_SLOT_ID> all = Slots(false);
  ASSERT_EQ(all.size(), 3u);  // two keys and the empty slot where the next one will appear
  const CK_SLOT_ID k1 = all[0], k2 = all[1];
  EXPECT_EQ(Event(), 0u);  // the keys found at the start are no news

  std::vector<FakeKey> parked;
  Unplug("hid\\vid_0925&pid_1234\\emu&k1", parked);
  EXPECT_EQ(Event(), k1);
  EXPECT_EQ(Event(), 0u);
  EXPECT_EQ(Slots(true), std::vector<CK_SLOT_ID>{k2});
  CK_TOKEN_INFO info{};
  EXPECT_EQ(f_->C_GetTokenInfo(k1, &info), CKR_TOKEN_NOT_PRESENT);
  CK_SLOT_INFO slot{};
  ASSERT_EQ(f_->C_GetSlotInfo(k1, &slot), CKR_OK);
  EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
  EXPECT_NE(slot.flags & CKF_REMOVABLE_DEVICE, 0u);

  // A new key takes the empty slot; the pulled one comes back to its own.
  WithKeys([](std::vector<FakeKey>& keys) { keys.push_back(ScriptedManager::StandardKey("k3")); });
  EXPECT_EQ(Event(), all[2]);
  WithKeys([&](std::vector<FakeKey>& keys) { keys.push_back(parked[0]); });
  EXPECT_EQ(Event(), k1);
  EXPECT_EQ(Slots(true), (std::vector<CK_SLOT_ID>{k1, k2, all[2]}));
  EXPECT_EQ(Slots(false).size(), 4u);
}

TEST_F(TokenSlots, AKeyBackUnderANewDeviceInstanceGetsItsSlotBackByItsSerial) {
  const std::vector<CK_SLOT_ID> all = Slots(false);
  std::vector<FakeKey> parked;
  Unplug("hid\\vid_0925&pid_1234\\emu&k1", parked);
  EXPECT_EQ(Event(), all[0]);
  // The system names the device anew on every plug: the same key, the same serial, a new key id.
  parked[0].keyId += "-replugged";
  WithKeys([&](std::vector<FakeKey>& keys) { keys.push_back(parked[0]); });
  EXPECT_EQ(Event(), all[0]);
  EXPECT_EQ(Slots(false), all);
  // Re-plugged between two looks at the list: a new token in the same slot, its old sessions gone.
  CK_SESSION_HANDLE s = Open(false, 0);
  WithKeys([&](std::vector<FakeKey>& keys) { keys.back().keyId += "-again"; });
  EXPECT_EQ(Slots(false), all);
  EXPECT_EQ(Event(), all[0]);
  CK_SESSION_INFO info{};
  EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(Field(Info(0).label, 6), "Key k1");
}

TEST_F(TokenSlots, KeysGoneLongAgoGiveTheirSlotsToNewKeysSoTheListStaysBounded) {
  std::vector<FakeKey> parked;
  std::vector<CK_SLOT_ID> slotOf;
  const std::vector<CK_SLOT_ID> staying = Slots(true);
  auto newcomer = [&](const std::vector<CK_SLOT_ID>& present) {
    for (CK_SLOT_ID id : present) {
      if (std::find(staying.begin(), staying.end(), id) == staying.end()) return id;
    }
    return CK_SLOT_ID(0);
  };
  // Thirty customers' keys come and go, one at a time, beside the two that stay.
  for (int i = 0; i < 30; ++i) {
    FakeKey k = ScriptedManager::StandardKey("v" + std::to_string(i));
    k.serial = "SERIAL-" + std::to_string(i);
    WithKeys([&](std::vector<FakeKey>& keys) { keys.push_back(k); });
    std::vector<CK_SLOT_ID> present = Slots(true);
    ASSERT_EQ(present.size(), 3u);
    slotOf.push_back(newcomer(present));
    Unplug(k.keyId, parked);
    ASSERT_EQ(Slots(true).size(), 2u);
    EXPECT_LE(Slots(false).size(), qx::p11::SlotTable::kRememberedSlots) << i;
  }
  // The one seen last still has its own slot, and a new key still finds an empty one.
  WithKeys([&](std::vector<FakeKey>& keys) { keys.push_back(parked.back()); });
  std::vector<CK_SLOT_ID> present = Slots(true);
  ASSERT_EQ(present.size(), 3u);
  EXPECT_EQ(newcomer(present), slotOf.back());
  EXPECT_GT(Slots(false).size(), present.size());
}

TEST_F(TokenSlots, APulledKeysSessionsEndAndItsLoginWithThem) {
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s), CKR_OK);
  std::vector<FakeKey> parked;
  Unplug("hid\\vid_0925&pid_1234\\emu&k1", parked);
  // The next request on the key finds it gone.
  CK_BYTE random[8];
  EXPECT_EQ(f_->C_GenerateRandom(s, random, sizeof random), CKR_DEVICE_REMOVED);
  CK_SESSION_INFO info{};
  EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  WithKeys([&](std::vector<FakeKey>& keys) { keys.insert(keys.begin(), parked[0]); });
  CK_SESSION_HANDLE again = Open();
  ASSERT_EQ(f_->C_GetSessionInfo(again, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
}

TEST_F(TokenSlots, WithoutAManagerThereAreNoTokensUntilItStarts) {
  f_->C_Finalize(nullptr);
  WithKeys([this](std::vector<FakeKey>&) { manager().running = false; });
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(Slots(true).empty());
  ASSERT_EQ(Slots(false).size(), 1u);
  WithKeys([this](std::vector<FakeKey>&) { manager().running = true; });
  std::vector<CK_SLOT_ID> present = Slots(true);
  EXPECT_EQ(present.size(), 2u);
  EXPECT_EQ(Event(), present[0]);
  // The manager ends: every token goes.
  WithKeys([this](std::vector<FakeKey>&) { manager().running = false; });
  EXPECT_TRUE(Slots(true).empty());
}

TEST_F(TokenSlots, FinalizeWakesAThreadWaitingForASlotEvent) {
  CK_RV waited = CKR_OK;
  std::thread waiter([&] {
    CK_SLOT_ID id = 0;
    waited = f_->C_WaitForSlotEvent(0, &id, nullptr);
  });
  // Whether the thread is already waiting or not yet in, it must leave with the same answer.
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(waited, CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

TEST_F(TokenSlots, ABlockingWaitReportsAKeyPluggedMeanwhile) {
  const std::vector<CK_SLOT_ID> before = Slots(false);  // the keys from the start are no news
  CK_SLOT_ID id = 0;
  CK_RV waited = CKR_GENERAL_ERROR;
  std::thread waiter([&] { waited = f_->C_WaitForSlotEvent(0, &id, nullptr); });
  WithKeys([](std::vector<FakeKey>& keys) { keys.push_back(ScriptedManager::StandardKey("k3")); });
  waiter.join();
  EXPECT_EQ(waited, CKR_OK);
  EXPECT_EQ(id, before.at(2));
}

}  // namespace
}  // namespace qxtest
