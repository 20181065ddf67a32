#pragma once
// What the manager starts without, or cannot start with, told in a window: when the monitor starts
// the manager at login nobody sees its standard error.
#include <string>
#include <vector>

#include "support/settings.h"

namespace qx::app {

// One message naming every faulty settings file and its line; the manager runs on with the rest.
void ShowSettingsFaults(const std::vector<SettingsFault>& faults);
// Why the manager ends at once (the key settings named in error).
void ShowStartFailure(const std::string& error);

}  // namespace qx::app
