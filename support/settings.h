#pragma once
// The settings next to the program and the key settings file.
#include <array>
#include <cstdint>
#include <string>

#include "platform/paths.h"

namespace qx {

// The settings file next to the program ($QXUKEY_CONFIG overrides the path).
std::string ConfigFilePath();
// The key settings file next to the program ($QXUKEY_KEYS overrides the path).
std::string KeySettingsPath();

struct ManagerSettings {
  std::string version;          // [VERSION] VALUE, shown in the main window's title
  std::string bankUrl;          // [BANK] URL, empty opens nothing
  int ansiCodePage = 936;       // [CODEPAGE] ANSI
  bool acceptVirtualKeys = true;  // [DEVICES] VIRTUAL
};
// Reads the settings file; a missing file or key gives the defaults.
ManagerSettings LoadManagerSettings(const std::string& path = ConfigFilePath());
// A settings file that is there but cannot be read or does not parse: false, with an error naming
// the file and line. A missing file is no fault: the defaults are the design.
bool CheckManagerSettings(std::string& error, const std::string& path = ConfigFilePath());

struct KeySettings {
  std::string digestSeed;                 // four ASCII characters
  std::array<uint8_t, 16> smKeyInput{};
  std::array<uint8_t, 16> authKeyInput{};
  std::array<uint32_t, 4> pinTransportWords{};
  std::array<uint8_t, 16> fileHeaderMask{};
  uint8_t fileLegacyMask = 0;
  std::array<uint8_t, 16> fileTripleDesKeyInput{};
  std::array<uint8_t, 8> fileDesKey{};
  std::string factoryPin;

  // The derived keys (see the comments of the shipped file).
  std::array<uint8_t, 16> PinTransportKey() const;
  std::array<uint8_t, 16> FileTripleDesKey() const;
};
// Parses a key settings file; on failure error names the file and the faulty entry.
bool LoadKeySettings(const std::string& path, KeySettings& out, std::string& error);
// The process's key settings, loaded once from KeySettingsPath(); nullptr (error set) when the file
// is missing or faulty.
const KeySettings* ProcessKeySettings(std::string* error = nullptr);

}  // namespace qx
