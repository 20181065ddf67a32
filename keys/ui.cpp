#include "keys/ui.h"

#include "support/trace.h"

namespace qx {
namespace {

bool Cancelled(const std::string& title) {
  TraceLine(kTraceInfo, "no display: the question \"%s\" is answered as cancelled", title.c_str());
  return false;
}

}  // namespace

bool HeadlessUi::ShowInfo(const std::string& title, const std::string&, int) { return Cancelled(title); }
bool HeadlessUi::ShowMessage(const std::string& title, const std::string&, int) { return Cancelled(title); }

}  // namespace qx
