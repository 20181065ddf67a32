#pragma once
// The module's state between C_Initialize and C_Finalize: its line to the manager, the slots and the
// sessions. One mutex guards it, held only between requests, never while the manager works.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "pkcs11/ckr_map.h"
#include "pkcs11/manager_link.h"
#include "pkcs11/module_files.h"
#include "pkcs11/session.h"
#include "pkcs11/slots.h"

namespace qx::p11 {

class Module {
 public:
  Module(std::unique_ptr<ManagerLink> link, ModuleSettings settings);

  std::mutex mu;
  // Notified on slot events and at C_Finalize.
  std::condition_variable changed;
  bool finalized = false;
  const ModuleSettings settings;
  ManagerLink& link() { return *link_; }

  SlotTable slots;
  std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
  bool slotListQueried = false;  // the last C_GetSlotList asked for the length only
  CK_SESSION_HANDLE nextSession = 1;
  CK_OBJECT_HANDLE nextObject = 1;

  // Asks the manager for its keys and applies the list (no lock held by the caller).
  void Refresh();
  // The session of a handle, or nullptr (mu held).
  std::shared_ptr<Session> SessionLocked(CK_SESSION_HANDLE handle);
  // Ends a session; the token's login ends with its last session (mu held).
  void CloseSessionLocked(const std::shared_ptr<Session>& session);
  // The key of a token went away: its sessions end (mu held).
  void DropTokenLocked(const std::shared_ptr<Token>& token);
  // The return value of a failed request on a token's key (no lock held). A key that went away gives
  // CKR_DEVICE_REMOVED and its token goes; a container that changed makes the objects load again.
  CK_RV Failed(const std::shared_ptr<Token>& token, const Outcome& o, Purpose p);
  // Loads the token's objects when it has none yet or they are stale (no lock held).
  CK_RV LoadObjects(const std::shared_ptr<Token>& token);

 private:
  std::unique_ptr<ManagerLink> link_;
};

// The module of this process; nullptr before C_Initialize, after C_Finalize, and in a child made by
// fork until the child calls C_Initialize itself.
std::shared_ptr<Module> CurrentModule();
CK_RV StartModule(CK_VOID_PTR initArgs);
CK_RV StopModule(CK_VOID_PTR reserved);

// Every entry point runs through here: CKR_CRYPTOKI_NOT_INITIALIZED without a module, and no
// exception ever reaches the caller.
template <typename F>
CK_RV Guard(F&& body) noexcept {
  try {
    std::shared_ptr<Module> m = CurrentModule();
    if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body(*m);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

}  // namespace qx::p11
