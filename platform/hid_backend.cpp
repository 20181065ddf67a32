#include <atomic>

#include "platform/hid.h"
#include "platform/hid_hidraw.h"
#include "platform/hid_virtual.h"

namespace qx::hid {
namespace {

std::atomic<VirtualKeysAccepted> g_virtualAccepted{nullptr};

bool VirtualAccepted() {
  const VirtualKeysAccepted accepted = g_virtualAccepted.load(std::memory_order_acquire);
  return accepted != nullptr && accepted();
}

// Real keys first, then the emulator's.
class CompositeBackend : public IBackend {
 public:
  bool Enumerate(std::vector<DeviceInfo>& out) override {
    if (!hidraw_.Enumerate(out)) return false;
    if (VirtualAccepted() && !virtual_.Enumerate(out)) return false;
    return true;
  }

  std::unique_ptr<IDevice> Open(const std::string& path) override {
    if (IsVirtualDevicePath(path))
      return VirtualAccepted() ? virtual_.Open(path) : nullptr;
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

void SetVirtualKeysAccepted(VirtualKeysAccepted accepted) {
  g_virtualAccepted.store(accepted, std::memory_order_release);
}

}  // namespace qx::hid
