#pragma once
// The manager's settings (the system file with the customer's own file over it) and the key settings.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace qx {

// The system settings file: $QXUKEY_CONFIG, else beside the program (the build tree's development
// copy), else <sysconfdir>/qxukey/QXUKeyConfig.ini.
std::string ConfigFilePath();
// The customer's own settings, read over the system file: <UserSettingsDir()>/QXUKeyConfig.ini.
std::string UserConfigFilePath();
// The key settings file: $QXUKEY_KEYS, else beside the program, else <sysconfdir>/qxukey/.
// Never taken from the customer's folder: the keys are personalised with these values.
std::string KeySettingsPath();

struct ManagerSettings {
  std::string version;            // [VERSION] VALUE, shown in the main window's title (system file)
  std::string bankUrl;            // [BANK] URL, empty opens nothing (the customer's file may change it)
  int ansiCodePage = 936;         // [CODEPAGE] ANSI (the customer's file may change it)
  bool acceptVirtualKeys = false;  // [DEVICES] VIRTUAL=1 in the system file; $QXUKEY_VIRTUAL_KEYS wins
};
// Reads the system file, then the keys of the customer's file that it may set; a missing file or key
// gives the defaults.
ManagerSettings LoadManagerSettings(const std::string& systemPath = ConfigFilePath(),
                                    const std::string& userPath = UserConfigFilePath());

// The settings files this program reads and what the customer's own file may change, for --help.
void PrintSettingsHelp();

// A settings file that is there but cannot be read (line 0) or holds a line that does not parse.
struct SettingsFault {
  std::string path;
  size_t line = 0;
  std::string text;  // names the file and the line
};
// The faults of both settings files. A missing file is no fault: the defaults are the design.
std::vector<SettingsFault> ManagerSettingsFaults();
// The same as one text (the faults joined by "; "); true when there is none.
bool CheckManagerSettings(std::string& error);
// One settings file only.
bool CheckManagerSettings(std::string& error, const std::string& path);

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
