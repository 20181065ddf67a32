#include "support/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/bytes.h"
#include "support/ini.h"
#include "platform/paths.h"

namespace qx {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

template <size_t N>
bool HexField(const std::string& path, const std::string& section, const std::string& key,
              std::array<uint8_t, N>& out, std::string& error) {
  ByteBuffer b;
  std::string text = GetProfileString(path, section, key, "", 4096);
  if (!FromHex(text, b) || b.size() != N) {
    error = path + ": [" + section + "] " + key + " must be " + std::to_string(N * 2) + " hexadecimal digits";
    return false;
  }
  std::memcpy(out.data(), b.data(), N);
  return true;
}

bool NumberField(const std::string& path, const std::string& section, const std::string& key, uint32_t& out,
                 std::string& error) {
  std::string text = GetProfileString(path, section, key, "", 64);
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
    error = path + ": [" + section + "] " + key + " must be a 32-bit number";
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string ConfigFilePath() {
  std::string over = Env("QXUKEY_CONFIG");
  return over.empty() ? SettingsFilePath("QXUKeyConfig.ini") : over;
}

std::string UserConfigFilePath() { return UserSettingsDir() + "/QXUKeyConfig.ini"; }

std::string KeySettingsPath() {
  std::string over = Env("QXUKEY_KEYS");
  return over.empty() ? SettingsFilePath("qxukey-keys.ini") : over;
}

ManagerSettings LoadManagerSettings(const std::string& systemPath, const std::string& userPath) {
  ManagerSettings s;
  s.version = GetProfileString(systemPath, "VERSION", "VALUE", "", 511);
  // The version belongs to the program and whether emulated keys count is the install's decision;
  // the site and the code page are the customer's to change.
  s.bankUrl = GetProfileString(userPath, "BANK", "URL", GetProfileString(systemPath, "BANK", "URL", "", 2048), 2048);
  for (const std::string* path : {&systemPath, &userPath}) {
    const int page = std::atoi(GetProfileString(*path, "CODEPAGE", "ANSI", "", 16).c_str());
    if (page > 0) s.ansiCodePage = page;
  }
  s.acceptVirtualKeys = GetProfileString(systemPath, "DEVICES", "VIRTUAL", "0", 8) == "1";
  const std::string over = Env("QXUKEY_VIRTUAL_KEYS");
  if (over == "0" || over == "1") s.acceptVirtualKeys = over == "1";
  return s;
}

void PrintSettingsHelp() {
  std::printf(
      "Settings:     %s\n"
      "  and over it %s\n"
      "              (the customer's own: [BANK] URL and [CODEPAGE] ANSI only)\n"
      "Key settings: %s\n",
      ConfigFilePath().c_str(), UserConfigFilePath().c_str(), KeySettingsPath().c_str());
}

std::vector<SettingsFault> ManagerSettingsFaults() {
  std::vector<SettingsFault> faults;
  for (const std::string& path : {ConfigFilePath(), UserConfigFilePath()}) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) continue;
    size_t line = 0;
    if (!CheckProfileFile(path, line)) faults.push_back({path, line, ProfileFaultText(path, line)});
  }
  return faults;
}

bool CheckManagerSettings(std::string& error) {
  const std::vector<SettingsFault> faults = ManagerSettingsFaults();
  for (const SettingsFault& f : faults) error += (error.empty() ? "" : "; ") + f.text;
  return faults.empty();
}

bool CheckManagerSettings(std::string& error, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return true;
  return CheckProfileFile(path, error);
}

std::array<uint8_t, 16> KeySettings::PinTransportKey() const {
  std::array<uint8_t, 16> k{};
  for (size_t w = 0; w < 4; ++w)
    for (size_t b = 0; b < 4; ++b) k[w * 4 + b] = static_cast<uint8_t>(pinTransportWords[w] >> (24 - 8 * b));
  return k;
}

std::array<uint8_t, 16> KeySettings::FileTripleDesKey() const {
  std::array<uint8_t, 16> k{};
  for (size_t i = 0; i < 16; ++i) k[i] = fileHeaderMask[i] ^ fileTripleDesKeyInput[i];
  return k;
}

bool LoadKeySettings(const std::string& path, KeySettings& out, std::string& error) {
  std::string parseError;
  if (!CheckProfileFile(path, parseError)) {
    error = parseError;
    return false;
  }
  KeySettings k;
  k.digestSeed = GetProfileString(path, "SecureMessaging", "DigestSeed");
  if (k.digestSeed.size() != 4) {
    error = path + ": [SecureMessaging] DigestSeed must be four characters";
    return false;
  }
  if (!HexField(path, "SecureMessaging", "SmKeyInput", k.smKeyInput, error) ||
      !HexField(path, "SecureMessaging", "AuthKeyInput", k.authKeyInput, error))
    return false;
  for (size_t i = 0; i < 4; ++i)
    if (!NumberField(path, "PinTransport", "Word" + std::to_string(i), k.pinTransportWords[i], error)) return false;
  uint32_t mask = 0;
  if (!HexField(path, "ProtectedFile", "HeaderMask", k.fileHeaderMask, error) ||
      !NumberField(path, "ProtectedFile", "LegacyMask", mask, error) ||
      !HexField(path, "ProtectedFile", "TripleDesKeyInput", k.fileTripleDesKeyInput, error) ||
      !HexField(path, "ProtectedFile", "DesKey", k.fileDesKey, error))
    return false;
  if (mask > 0xFF) {
    error = path + ": [ProtectedFile] LegacyMask must be one byte";
    return false;
  }
  k.fileLegacyMask = static_cast<uint8_t>(mask);
  k.factoryPin = GetProfileString(path, "Personalisation", "FactoryPin");
  if (k.factoryPin.empty() || k.factoryPin.size() > 16) {
    error = path + ": [Personalisation] FactoryPin must be 1 to 16 characters";
    return false;
  }
  out = k;
  return true;
}

const KeySettings* ProcessKeySettings(std::string* error) {
  static std::once_flag once;
  static KeySettings settings;
  static bool ok = false;
  static std::string loadError;
  std::call_once(once, [] { ok = LoadKeySettings(KeySettingsPath(), settings, loadError); });
  if (!ok && error) *error = loadError;
  return ok ? &settings : nullptr;
}

}  // namespace qx
