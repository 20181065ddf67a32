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

// Puts a user interface or certificate hooks into services for a scope, and what was there before
// back after.
template <typename Service, Service* (CKeyServices::*Put)(Service*)>
class ScopedService {
 public:
  ScopedService(CKeyServices& services, Service* service)
      : services_(services), previous_((services.*Put)(service)) {}
  ~ScopedService() { (services_.*Put)(previous_); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

 private:
  CKeyServices& services_;
  Service* previous_;
};

using ScopedUi = ScopedService<IUi, &CKeyServices::SetUi>;
using ScopedCertHooks = ScopedService<ICertHooks, &CKeyServices::SetCertHooks>;

}  // namespace qx
