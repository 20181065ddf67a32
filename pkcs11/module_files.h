#pragma once
// The settings the module reads. It runs inside other programs (a browser, ssh), so it finds the
// manager's settings files from where the module itself lies, not from the program's folder.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qx::p11 {

struct ModuleSettings {
  int codePage = 936;                   // the key's texts
  bool havePinKey = false;              // a PIN can travel from the caller
  std::array<uint8_t, 16> pinKey{};     // the PIN transport key
  std::string keySettingsError;         // why there is no PIN transport key
};

// $QXUKEY_CONFIG and $QXUKEY_KEYS first; else the folder of the programs beside an installed or a
// built module. The customer's own settings file counts over the system's, as for the manager.
ModuleSettings LoadModuleSettings();
// The same with the settings files looked for in folders (most specific first).
ModuleSettings LoadModuleSettings(const std::vector<std::string>& folders);

// The folder the module's code was loaded from.
std::string ModuleFolder();

}  // namespace qx::p11
