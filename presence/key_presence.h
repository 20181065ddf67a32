#pragma once
// The keys coming and going, as the main window sees them: the key list follows the plugged keys,
// a key that still has its factory PIN is made to change it, the bank's web site opens for every
// newly found key, the keys' certificates are registered in the user's stores while the keys are
// there and deleted when they go, and the program ends when the last key has gone.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/key_list.h"
#include "presence/cert_registry.h"
#include "presence/usb_monitor_wnd.h"

namespace qx {

// Only the key's own identifiers count: product "1234", vendor "0925", letter case ignored.
bool IsKeyEvent(const UsbEvtInfo& info);

// Every slot that holds a certificate, container by container; in each the exchange slot first, or
// the signature slot first when signatureFirst. Reads the context's copy, not the key, so it never
// waits for a key that a request or a PIN change holds.
std::vector<CachedCertificate> CachedCertificates(CKeyContext& ctx, bool signatureFirst);

// The registration half of a tree rebuild, for one key (CCertRegistry::Register).
void RegisterKeyCertificates(CCertRegistry& registry, CKeyContext& ctx);
// The same for every listed key, in list order, under the list's lock.
void RegisterListedCertificates(CKeyList& keys, CCertRegistry& registry);

class CKeyPresence : public CUSBManager {
 public:
  struct Actions {
    // Starts the forced change of a factory PIN (mode 1) on its own thread.
    std::function<void(std::shared_ptr<CKeyContext>)> forcePinChange;
    // Opens the bank's web site; called only with a non-empty address.
    std::function<void(const std::string& url)> openWebSite;
    // Rebuilds the tree of keys; RegisterListedCertificates when none is given.
    std::function<void()> rebuildKeyTree;
    // The last key has gone: the program ends.
    std::function<void()> lastKeyGone;
  };

  CKeyPresence(CKeyList& keys, std::string bankUrl, Actions actions);

  // Adds every key present now, forces the PIN change where the factory PIN is still set, opens the
  // web site once when any key was found, and rebuilds the tree. Returns the number of keys found.
  int InitialScan();
  // A key came: every key not yet listed is added (forced PIN change, web site once per key); the
  // tree is rebuilt in any case.
  void OnDeviceArrival(UsbEvtInfo info) override;
  // A key went: every listed key that is no longer found loses its certificates and its entry (and a
  // window titled "PIN码验证" is told to quit); the program ends when no key is left, else the tree
  // is rebuilt.
  void OnDeviceRemoveComplete(UsbEvtInfo info) override;
  // The program ends: every certificate registered leaves the stores, and none is registered any
  // more. Only the first call acts.
  void Shutdown();
  // What this manager registered in the user's stores.
  CCertRegistry& Certificates() { return certificates_; }

  void RebuildKeyTree();

 private:
  // Forced PIN change and web site for a key that has just been added.
  void Welcome(const std::shared_ptr<CKeyContext>& ctx);
  void OpenWebSite();

  CKeyList& keys_;
  std::string bankUrl_;
  Actions actions_;
  CCertRegistry certificates_;
};

}  // namespace qx
