// Slot and token management: the keys the manager lists, their state, and their plugging and pulling.
#include <chrono>
#include <cstring>
#include <string>

#include "pkcs11/api.h"
#include "pkcs11/list_out.h"
#include "pkcs11/module.h"
#include "pkcs11/text_fields.h"
#include "pkcs11/verify.h"

namespace qx::p11::api {
namespace {

// How often a blocked C_WaitForSlotEvent asks the manager for its keys.
constexpr auto kSlotPoll = std::chrono::milliseconds(500);

}  // namespace

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return Guard([&](Module& m) -> CK_RV {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    // The keys are asked for anew, except for the buffer that follows a length query: it gets the
    // list whose length it was told.
    bool queried;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      queried = m.slotListQueried;
    }
    if (list == nullptr || !queried) m.Refresh();
    std::lock_guard<std::mutex> lock(m.mu);
    m.slotListQueried = list == nullptr;
    return CopyOut(m.slots.Ids(tokenPresent != CK_FALSE), list, count);
  });
}

CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO_PTR info) {
  return Guard([&](Module& m) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    m.Refresh();
    std::lock_guard<std::mutex> lock(m.mu);
    Slot* slot = m.slots.Find(slotId);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    PadField(info->slotDescription, sizeof info->slotDescription, "QXUKey USB key slot " + std::to_string(slot->id));
    PadField(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->token ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO_PTR info) {
  return Guard([&](Module& m) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Token> token;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      Slot* slot = m.slots.Find(slotId);
      if (slot == nullptr) return CKR_SLOT_ID_INVALID;
      if (!slot->token) return CKR_TOKEN_NOT_PRESENT;
      token = slot->token;
    }
    CK_RV rv = RefreshPinState(m, token);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::mutex> lock(m.mu);
    std::memset(info, 0, sizeof *info);
    PadField(info->label, sizeof info->label, token->label);
    PadField(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    PadField(info->model, sizeof info->model, kTokenModel);
    PadField(info->serialNumber, sizeof info->serialNumber, token->serial);
    // No CKF_LOGIN_REQUIRED: the module has the customer type the PIN on the keypad when a signature
    // needs it, so NSS never asks a browser's own PIN dialog first. A login stays possible.
    info->flags = CKF_RNG | CKF_USER_PIN_INITIALIZED | CKF_PROTECTED_AUTHENTICATION_PATH | CKF_TOKEN_INITIALIZED |
                  (token->havePinInfo ? PinFlags(token->pinInfo) : 0);
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = token->sessions;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = token->rwSessions;
    info->ulMaxPinLen = kMaxPinLength;
    info->ulMinPinLen = kMinPinLength;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    PadField(info->utcTime, sizeof info->utcTime, "");
    return CKR_OK;
  });
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
  return Guard([&](Module& m) -> CK_RV {
    if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
    // No thread of the module's own watches the keys: the waiting caller's thread asks the manager.
    for (;;) {
      m.Refresh();
      std::unique_lock<std::mutex> lock(m.mu);
      if (m.finalized) return CKR_CRYPTOKI_NOT_INITIALIZED;
      if (m.slots.TakeEvent(*slot)) return CKR_OK;
      if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
      m.changed.wait_for(lock, kSlotPoll, [&] { return m.finalized; });
      if (m.finalized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
  });
}

namespace {

CK_RV TokenPresent(Module& m, CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> lock(m.mu);
  Slot* slot = m.slots.Find(slotId);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  return slot->token ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

}  // namespace

CK_RV GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return Guard([&](Module& m) -> CK_RV {
    CK_RV rv = TokenPresent(m, slotId);
    if (rv != CKR_OK) return rv;
    std::vector<CK_MECHANISM_TYPE> types;
    for (const Mechanism& mech : Mechanisms()) types.push_back(mech.type);
    return CopyOut(types, list, count);
  });
}

CK_RV GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return Guard([&](Module& m) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = TokenPresent(m, slotId);
    if (rv != CKR_OK) return rv;
    const Mechanism* mech = FindMechanism(type);
    if (mech == nullptr) return CKR_MECHANISM_INVALID;
    info->ulMinKeySize = mech->minBits;
    info->ulMaxKeySize = mech->maxBits;
    info->flags = mech->flags;
    return CKR_OK;
  });
}

// The PIN belongs to the key and its customer: it is set at the bank and changed in the manager, on
// the key's keypad. The token is never re-initialised from a program.
CK_RV InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  return Guard([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) {
  return Guard([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
  return Guard([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

}  // namespace qx::p11::api
