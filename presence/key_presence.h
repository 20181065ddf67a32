#pragma once
// The keys coming and going, as the main window sees them: the key list follows the plugged keys,
// a key that still has its factory PIN is made to change it, the bank's web site opens for every
// newly found key, the keys' certificates are registered in the user's stores while the keys are
// there and deleted when they go, and the program ends when the last key has gone.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keys/key_list.h"
#include "presence/cert_registry.h"
#include "presence/serial_worker.h"
#include "presence/usb_monitor_wnd.h"

namespace qx {

// Only the key's own identifiers count: product "1234", vendor "0925", letter case ignored.
bool IsKeyEvent(const UsbEvtInfo& info);

// Every slot that holds a certificate, container by container; in each the exchange slot first, or
// the signature slot first when signatureFirst. Reads the context's copy, not the key, so it never
// waits for a key that a request or a PIN change holds.
std::vector<CachedCertificate> CachedCertificates(CKeyContext& ctx, bool signatureFirst);

// The keys' comings and goings are served on a worker thread of their own, in the order they came:
// building a key's context and reading its PIN state wait for the key's card mutex, which a request
// may hold while the customer types on the keypad, and the window thread must never wait for that.
// What needs the window (the forced PIN change, the web site, the tree, the end) is handed to the
// window thread without waiting.
class CKeyPresence : public CUSBManager {
 public:
  struct Actions {
    // Starts the forced change of a factory PIN (mode 1) on its own thread.
    std::function<void(std::shared_ptr<CKeyContext>)> forcePinChange;
    // Opens the bank's web site; called only with a non-empty address.
    std::function<void(const std::string& url)> openWebSite;
    // Draws the tree of keys from the contexts' copies; the certificates are registered already.
    std::function<void()> drawKeyTree;
    // The last key has gone: the program ends.
    std::function<void()> lastKeyGone;
    // Hands work to the window thread without waiting for it; the actions above run there. Without
    // it they run on the presence worker.
    std::function<void(std::function<void()>)> toWindow;
  };

  CKeyPresence(CKeyList& keys, std::string bankUrl, Actions actions);
  // Stops the worker (waits for the step it is in).
  ~CKeyPresence() override;
  CKeyPresence(const CKeyPresence&) = delete;
  CKeyPresence& operator=(const CKeyPresence&) = delete;

  // Queued: adds every key present now, forces the PIN change where the factory PIN is still set,
  // opens the web site once when any key was found, and rebuilds the tree.
  void InitialScan();
  // Queued: every key not yet listed is added (forced PIN change, web site once per key); the tree
  // is rebuilt in any case.
  void OnDeviceArrival(UsbEvtInfo info) override;
  // Queued: every listed key that is no longer found loses its certificates and its entry (and a
  // window titled "PIN码验证" is told to quit); the program ends when no key is left, else the tree
  // is rebuilt. A key that the event names but that is found all the same was plugged back before
  // the event was served: its context talks to a device that is gone, and the arrival that follows
  // builds it anew.
  void OnDeviceRemoveComplete(UsbEvtInfo info) override;
  // The program ends, on the caller's thread: every certificate registered leaves the stores, and
  // from now on nothing registers them again and the worker takes no more steps. Only the first call
  // acts.
  void Shutdown();
  bool ShuttingDown();
  // What this manager registered in the user's stores.
  CCertRegistry& Certificates() { return certificates_; }

  // A rebuild of the tree, on the caller's thread: the listed keys' certificates are registered
  // (not once the program ends), then the tree is drawn. Reads the contexts' copies only, so the
  // window thread may call it.
  void RebuildKeyTree();

  // Until everything queued so far has been served (tests, and an orderly end).
  void WaitIdle() { worker_.WaitIdle(); }
  // Whether the worker is in a step now (which may wait for a key's card mutex).
  bool Busy() { return worker_.Busy(); }
  // Drops the queued steps and waits for the one the worker is in.
  void Stop() { worker_.Stop(); }

 private:
  void Scan();
  void Arrived();
  void Removed(const std::string& eventPath);
  // Forced PIN change and web site for a key that has just been added.
  void Welcome(const std::shared_ptr<CKeyContext>& ctx);
  void OpenWebSite();
  // Hands a rebuild to the window thread.
  void PostRebuild();
  void RegisterListed();
  void ToWindow(std::function<void()> work);

  CKeyList& keys_;
  std::string bankUrl_;
  Actions actions_;
  // Paths of listed keys that a removal named while they were found again (worker only).
  std::vector<std::string> replugged_;
  std::mutex stateLock_;
  bool shutDown_ = false;
  CCertRegistry certificates_;
  CSerialWorker worker_;
};

}  // namespace qx
