#include "keys/cert_hooks.h"

#include <atomic>

namespace qx {
namespace {

class NoCertHooks : public ICertHooks {
 public:
  void DeleteReplacedCertificate(const char*, const uint8_t*, uint32_t) override {}
};

NoCertHooks g_none;
std::atomic<ICertHooks*> g_hooks{&g_none};

}  // namespace

ICertHooks& CertHooks() { return *g_hooks.load(std::memory_order_acquire); }

ICertHooks* SetCertHooks(ICertHooks* hooks) {
  ICertHooks* prev = g_hooks.exchange(hooks ? hooks : &g_none, std::memory_order_acq_rel);
  return prev == &g_none ? nullptr : prev;
}

}  // namespace qx
