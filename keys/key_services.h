#pragma once
// What the key operations reach beyond the key: the customer's windows and the certificate stores.
// The manager owns one and gives it to every key context it builds. Its face puts its own windows
// and hooks in while it lives and takes them out before it goes; a request still running then gets
// the headless answers (the second button, no prompt, nothing deleted) instead of a window that is
// gone. Contexts share it, since one may outlive the manager's list on a request thread.
#include <atomic>

#include "keys/cert_hooks.h"
#include "keys/ui.h"

namespace qx {

class CKeyServices {
 public:
  CKeyServices() = default;
  CKeyServices(const CKeyServices&) = delete;
  CKeyServices& operator=(const CKeyServices&) = delete;

  IUi& Ui() const { return *ui_.load(std::memory_order_acquire); }
  ICertHooks& CertHooks() const { return *hooks_.load(std::memory_order_acquire); }
  // Puts ui in (nullptr: the headless one); returns the previous one (nullptr for the headless one).
  IUi* SetUi(IUi* ui);
  // Puts hooks in (nullptr: the do-nothing ones); returns the previous ones (nullptr for those).
  ICertHooks* SetCertHooks(ICertHooks* hooks);

 private:
  HeadlessUi headless_;
  NoCertHooks noHooks_;
  std::atomic<IUi*> ui_{&headless_};
  std::atomic<ICertHooks*> hooks_{&noHooks_};
};

// Puts ui into services for a scope and restores the previous one after.
class ScopedUi {
 public:
  ScopedUi(CKeyServices& services, IUi* ui) : services_(services), previous_(services.SetUi(ui)) {}
  ~ScopedUi() { services_.SetUi(previous_); }
  ScopedUi(const ScopedUi&) = delete;
  ScopedUi& operator=(const ScopedUi&) = delete;

 private:
  CKeyServices& services_;
  IUi* previous_;
};

// The same for the certificate hooks.
class ScopedCertHooks {
 public:
  ScopedCertHooks(CKeyServices& services, ICertHooks* hooks)
      : services_(services), previous_(services.SetCertHooks(hooks)) {}
  ~ScopedCertHooks() { services_.SetCertHooks(previous_); }
  ScopedCertHooks(const ScopedCertHooks&) = delete;
  ScopedCertHooks& operator=(const ScopedCertHooks&) = delete;

 private:
  CKeyServices& services_;
  ICertHooks* previous_;
};

}  // namespace qx
