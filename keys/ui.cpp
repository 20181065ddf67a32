#include "keys/ui.h"

#include <atomic>

#include "support/trace.h"

namespace qx {
namespace {

// Without windows nobody can answer: every question is answered with the second button.
class HeadlessUi : public IUi {
 public:
  bool ShowInfo(const std::string& title, const std::string&, int) override { return Cancelled(title); }
  bool ShowMessage(const std::string& title, const std::string&, int) override { return Cancelled(title); }
  uint64_t OpenPrompt(int) override { return 0; }
  void ClosePrompt(uint64_t) override {}
  void RebuildKeyTree() override {}
  void EnableButtons(bool) override {}

 private:
  static bool Cancelled(const std::string& title) {
    TraceLine(kTraceInfo, "no display: the question \"%s\" is answered as cancelled", title.c_str());
    return false;
  }
};

HeadlessUi g_headless;
std::atomic<IUi*> g_ui{&g_headless};

}  // namespace

IUi& Ui() { return *g_ui.load(std::memory_order_acquire); }

IUi* SetUi(IUi* ui) {
  IUi* prev = g_ui.exchange(ui ? ui : &g_headless, std::memory_order_acq_rel);
  return prev == &g_headless ? nullptr : prev;
}

}  // namespace qx
