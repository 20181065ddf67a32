#pragma once
// The HID layer knows nothing of the settings or of the trace writer above it: every program that
// opens keys (and every test that uses the default backend) connects them once at start-up.

namespace qx {

// Virtual keys accepted as the settings say, read again at every scan; the HID backends' lines
// written as trace lines.
void ConnectHidToSettings();

}  // namespace qx
