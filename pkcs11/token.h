#pragma once
// One key the manager lists, seen as a token: its texts, its login state and its objects.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/cryptoki.h"
#include "pkcs11/key_requests.h"
#include "pkcs11/objects.h"

namespace qx::p11 {

class Token {
 public:
  Token(KeyListEntry key, CK_SLOT_ID slot, int codePage);

  const KeyListEntry key;
  const CK_SLOT_ID slot;
  const std::string label;   // UTF-8
  const std::string serial;  // what the token's serial field shows

  // Everything below is guarded by the module's mutex.
  bool present = true;
  // Logged in as the user: holds for all sessions of the token until the last one closes.
  bool loggedIn = false;
  // This process's own verification, made on the key and not yet used up by a signature.
  bool verificationFresh = false;
  // The PIN state last read from the key.
  bool havePinInfo = false;
  rec::PinInfo pinInfo{};
  // Verifications and PIN state reads of this process on the way to the key. While one runs, the
  // manager holds the key for it (a keypad entry for minutes), so the PIN state is told from memory.
  int pinRequests = 0;
  CK_ULONG sessions = 0, rwSessions = 0;

  // Objects by handle; a handle stays with its object for the token's life, across reloads.
  bool objectsLoaded = false;
  bool objectsStale = true;
  void InstallObjects(const std::vector<std::shared_ptr<Object>>& objects, CK_OBJECT_HANDLE& nextHandle);
  // nullptr for an unknown handle.
  std::shared_ptr<const Object> FindObject(CK_OBJECT_HANDLE handle) const;
  const std::map<CK_OBJECT_HANDLE, std::shared_ptr<const Object>>& objects() const { return objects_; }

 private:
  std::map<CK_OBJECT_HANDLE, std::shared_ptr<const Object>> objects_;
  std::map<std::string, CK_OBJECT_HANDLE> handles_;
};

// Every key pair of the key with its public key and certificate, from the manager (no lock held).
Outcome LoadPairs(KeyRequests& key, int codePage, std::vector<PairData>& pairs);

// CKF_USER_PIN_* flags from the key's PIN information.
CK_FLAGS PinFlags(const rec::PinInfo& info);

}  // namespace qx::p11
