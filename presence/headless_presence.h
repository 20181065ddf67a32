#pragma once
// The keys coming and going in the manager without windows: listening starts before the first scan,
// device changes are read by the core's event loop and served by the presence worker, which hands
// back to the loop what the windowed manager does on its window thread (the forced PIN change, the
// web site, a tree rebuild with its registration, the end). A tree rebuild that a request asks for
// after writing a certificate registers the certificates again, the last key gone stops the core,
// and the end removes the certificates of the keys still listed.
#include <functional>
#include <memory>
#include <string>

#include "keys/change_pin_thread.h"
#include "broker/manager_core.h"
#include "keys/key_services.h"
#include "keys/ui.h"
#include "presence/key_presence.h"
#include "presence/manager_start.h"
#include "presence/store_cert_hooks.h"
#include "presence/usb_monitor_wnd.h"
#include "support/settings.h"

namespace qx {

class CHeadlessPresence : public IManagerFace, private IUi {
 public:
  using WebSiteOpener = std::function<void(const std::string& url)>;

  // Puts itself into the core's services as the user interface around the one there now (which
  // keeps answering every question), and the store hooks of new containers.
  CHeadlessPresence(CManagerCore& core, const ManagerSettings& settings,
                    CUSBMonitorWnd& monitor, WebSiteOpener opener = nullptr);
  // Restores the previous user interface and hooks; waits for the PIN change threads.
  ~CHeadlessPresence() override;
  CHeadlessPresence(const CHeadlessPresence&) = delete;
  CHeadlessPresence& operator=(const CHeadlessPresence&) = delete;

  // Starts listening, queues the scan for the keys present, lists itself with the monitor and has the
  // core watch the monitor.
  void Start();
  // After the core's loop has ended: removes the certificates of every listed key. True when no PIN
  // change still waits for the customer and the presence worker is not in a step (the caller may
  // then end in order).
  bool Finish();

  CKeyPresence& Presence() override { return presence_; }
  // Without windows there is nothing to show.
  void ShowMainWindow() override;
  void Quit() override { core_.Stop(); }
  CChangePinThreads& PinThreads() { return pinThreads_; }

 private:
  bool ShowInfo(const std::string& title, const std::string& text, int layout) override;
  bool ShowMessage(const std::string& title, const std::string& text, int layout) override;
  uint64_t OpenPrompt(int mode, const Requester& who) override;
  void ClosePrompt(uint64_t ticket) override;
  void RebuildKeyTree() override;
  void EnableButtons(bool enable) override;

  CManagerCore& core_;
  CUSBMonitorWnd& monitor_;
  IUi& inner_;
  CChangePinThreads pinThreads_;
  CKeyPresence presence_;
  CStoreCertHooks hooks_;
  // Last, so that they are taken out of the core before what they reach goes.
  ScopedUi uiIn_;
  ScopedCertHooks hooksIn_;
  bool started_ = false;
};

}  // namespace qx
