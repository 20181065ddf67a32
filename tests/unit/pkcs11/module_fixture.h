#pragma once
// The module in-process with a scripted manager behind it, reached only through its function list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "pkcs11/api.h"
#include "scripted/scripted_manager.h"
#include "tests/paths/test_paths.h"

namespace qxtest {

inline constexpr char kPin[] = "24681357";

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
    ::setenv("QXUKEY_CONFIG", qxtest::SourcePath("/config/QXUKeyConfig.ini").c_str(), 1);
    manager_ = new ScriptedManager;
    std::vector<FakeKey> keys;
    for (const std::string& name : KeyNames()) keys.push_back(ScriptedManager::StandardKey(name));
    manager_->Reset(keys);
    ScriptedManager* m = manager_;
    qx::p11::SetLinkFactory([m] { return std::unique_ptr<qx::p11::ManagerLink>(new Forward(m)); });
    ASSERT_EQ(qx::p11::api::GetFunctionList(&f_), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    f_->C_Finalize(nullptr);
    qx::p11::SetLinkFactory(nullptr);
    delete manager_;
  }
  virtual std::vector<std::string> KeyNames() const { return {"k1"}; }

  ScriptedManager& manager() { return *manager_; }
  // Changes the scripted keys while the module may be calling.
  template <typename F>
  void WithKeys(F change) {
    std::lock_guard<std::mutex> lock(manager_->mutex());
    change(manager_->keys());
  }

  std::vector<CK_SLOT_ID> Slots(bool present = true) {
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_GetSlotList(present, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    EXPECT_EQ(f_->C_GetSlotList(present, ids.data(), &n), CKR_OK);
    ids.resize(n);
    return ids;
  }
  CK_SESSION_HANDLE Open(bool rw = false, size_t slotIndex = 0) {
    std::vector<CK_SLOT_ID> slots = Slots();
    EXPECT_GT(slots.size(), slotIndex);
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(f_->C_OpenSession(slots.at(slotIndex), CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h),
              CKR_OK);
    return h;
  }
  CK_RV Login(CK_SESSION_HANDLE s, const char* pin = kPin, CK_USER_TYPE user = CKU_USER) {
    return f_->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), pin ? strlen(pin) : 0);
  }
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl) {
    EXPECT_EQ(f_->C_FindObjectsInit(s, tmpl.data(), tmpl.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all;
    CK_OBJECT_HANDLE batch[2];
    CK_ULONG n = 0;
    while (f_->C_FindObjects(s, batch, 2, &n) == CKR_OK && n > 0) all.insert(all.end(), batch, batch + n);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    return all;
  }
  std::vector<CK_OBJECT_HANDLE> FindClass(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    return Find(s, {{CKA_CLASS, &cls, sizeof cls}});
  }
  // The object of a class with that label.
  CK_OBJECT_HANDLE Object(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& label) {
    std::vector<CK_OBJECT_HANDLE> found =
        Find(s, {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    EXPECT_EQ(found.size(), 1u) << label;
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  }
  std::vector<uint8_t> Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {};
    std::vector<uint8_t> v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(f_->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
    return v;
  }
  CK_FLAGS TokenFlags(size_t slotIndex = 0) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(Slots().at(slotIndex), &info), CKR_OK);
    return info.flags;
  }

  CK_FUNCTION_LIST_PTR f_ = nullptr;

 private:
  // The module owns its line; the scripted manager outlives it.
  struct Forward : qx::p11::ManagerLink {
    explicit Forward(ScriptedManager* m) : m_(m) {}
    qx::client::CallResult Call(qx::client::Request& r, qx::client::Answer& a, int t) override {
      return m_->Call(r, a, t);
    }
    // The scripted manager's list changes the moment a key goes.
    std::chrono::milliseconds RemovalSettles() const override { return std::chrono::milliseconds(0); }
    ScriptedManager* m_;
  };
  ScriptedManager* manager_ = nullptr;
};

}  // namespace qxtest
