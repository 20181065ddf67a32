#include "browsers/module_path.h"

#include <sys/stat.h>

#include "platform/paths.h"

#ifndef QXUKEY_INSTALLED_MODULE
#define QXUKEY_INSTALLED_MODULE "/usr/lib/pkcs11/libqxukey-pkcs11.so"
#endif

namespace qx::browsers {

std::string Pkcs11ModulePath() {
  const std::string dir = ProgramDir();
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos) {
    // Resolved, not bin/../lib: a browser compares the path it is given with the one it loaded.
    const std::string built = dir.substr(0, slash) + "/lib/" + kModuleLibrary;
    struct stat st {};
    if (::stat(built.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return built;
  }
  return QXUKEY_INSTALLED_MODULE;
}

bool IsOurLibrary(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1) == kModuleLibrary;
}

}  // namespace qx::browsers
