/*
 * Hooks the HID layer to the settings, reloaded at every call, and to the trace writer.
 */
#include "support/hid_settings.h"

#include "platform/hid.h"
#include "support/settings.h"
#include "support/trace.h"

namespace qx {

void ConnectHidToSettings() {
  hid::SetVirtualKeysAccepted([] { return LoadManagerSettings().acceptVirtualKeys; });
  // The line goes in as the argument of "%s", so a percent sign in it is never read as a format.
  hid::SetTraceWriter([](int level, const char* line) { TraceLine(level, "%s", line); });
}

}  // namespace qx
