#include "pkcs11/module_files.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/settings.h"

#ifndef QXUKEY_MODULE_TO_BINDIR
#define QXUKEY_MODULE_TO_BINDIR "../bin"
#endif
#ifndef QXUKEY_INSTALL_SYSCONFDIR
#define QXUKEY_INSTALL_SYSCONFDIR "/etc"
#endif

namespace qx::p11 {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Where the settings files may lie, most specific first: beside the programs of an installed tree,
// beside the programs of a build tree (the module in lib/, the programs in bin/), the system's.
std::vector<std::string> Folders() {
  std::vector<std::string> out;
  const std::string here = ModuleFolder();
  if (!here.empty()) {
    out.push_back(here + "/" + QXUKEY_MODULE_TO_BINDIR);
    out.push_back(here + "/../bin");
  }
  out.push_back(std::string(QXUKEY_INSTALL_SYSCONFDIR) + "/qxukey");
  return out;
}

std::string Find(const char* envName, const char* file, const std::vector<std::string>& folders) {
  std::string over = Env(envName);
  if (!over.empty()) return over;
  std::error_code ec;
  for (const std::string& dir : folders) {
    std::string path = dir + "/" + file;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return "";
}

}  // namespace

std::string ModuleFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) == 0 || info.dli_fname == nullptr) return "";
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? "" : p.parent_path().string();
}

ModuleSettings LoadModuleSettings() { return LoadModuleSettings(Folders()); }

ModuleSettings LoadModuleSettings(const std::vector<std::string>& folders) {
  ModuleSettings s;
  // As the manager reads them: the system file (none: its defaults), then the customer's own over it,
  // so that the key's texts read the same here as in the manager.
  s.codePage = LoadManagerSettings(Find("QXUKEY_CONFIG", "QXUKeyConfig.ini", folders), UserConfigFilePath()).ansiCodePage;
  std::string keysPath = Find("QXUKEY_KEYS", "qxukey-keys.ini", folders);
  if (keysPath.empty()) {
    s.keySettingsError = "no key settings file (qxukey-keys.ini) beside the programs";
    return s;
  }
  KeySettings keys;
  if (!LoadKeySettings(keysPath, keys, s.keySettingsError)) return s;
  s.pinKey = keys.PinTransportKey();
  s.havePinKey = true;
  // The other secrets of the file are none of the module's business.
  OPENSSL_cleanse(&keys.smKeyInput, sizeof keys.smKeyInput);
  OPENSSL_cleanse(&keys.authKeyInput, sizeof keys.authKeyInput);
  OPENSSL_cleanse(&keys.fileTripleDesKeyInput, sizeof keys.fileTripleDesKeyInput);
  OPENSSL_cleanse(&keys.fileDesKey, sizeof keys.fileDesKey);
  OPENSSL_cleanse(keys.factoryPin.data(), keys.factoryPin.size());
  return s;
}

}  // namespace qx::p11
