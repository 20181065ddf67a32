#include <atomic>

#include "platform/hid.h"
#include "platform/hid_hidraw.h"
#include "platform/hid_virtual.h"
#include "support/settings.h"

namespace qx::hid {
namespace {

// Real keys first, then the emulator's; the settings are read on every call so that turning virtual
// keys off takes effect at the next scan.
class CompositeBackend : public IBackend {
 public:
  bool Enumerate(std::vector<DeviceInfo>& out) override {
    if (!hidraw_.Enumerate(out)) return false;
    if (LoadManagerSettings().acceptVirtualKeys && !virtual_.Enumerate(out)) return false;
    return true;
  }

  std::unique_ptr<IDevice> Open(const std::string& path) override {
    if (IsVirtualDevicePath(path))
      return LoadManagerSettings().acceptVirtualKeys ? virtual_.Open(path) : nullptr;
    return hidraw_.Open(path);
  }

 private:
  HidrawBackend hidraw_;
  VirtualBackend virtual_;
};

CompositeBackend g_default;
std::atomic<IBackend*> g_override{nullptr};

}  // namespace

IBackend& Backend() {
  IBackend* b = g_override.load(std::memory_order_acquire);
  return b ? *b : g_default;
}

IBackend* SetBackend(IBackend* backend) { return g_override.exchange(backend, std::memory_order_acq_rel); }

}  // namespace qx::hid
