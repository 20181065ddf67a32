#pragma once
// The PKCS#11 module as the browsers are told of it: its name and the path of its library.
#include <string>

namespace qx::browsers {

inline constexpr char kModuleName[] = "QXUKey";
inline constexpr char kModuleLibrary[] = "libqxukey-pkcs11.so";

// The module beside the running program in a build tree (bin/../lib), else where the install puts it
// (<libdir>/pkcs11/libqxukey-pkcs11.so).
std::string Pkcs11ModulePath();

// Whether path names a library of our module, wherever it lies.
bool IsOurLibrary(const std::string& path);

}  // namespace qx::browsers
