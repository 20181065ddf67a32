#include "tests/paths/test_paths.h"

namespace qxtest {
namespace {

std::string Join(std::string_view dir, std::string_view rest) {
  std::string path(dir);
  path.append(rest);
  return path;
}

}  // namespace

std::string SourcePath(std::string_view rest) { return Join(QXUKEY_PATHS_SOURCE, rest); }
std::string BuildPath(std::string_view rest) { return Join(QXUKEY_PATHS_BUILD, rest); }
std::string BinPath(std::string_view rest) { return Join(QXUKEY_PATHS_BUILD "/bin", rest); }
std::string Pkcs11ModuleFile() { return QXUKEY_PATHS_PKCS11_MODULE; }
std::string CMakeProgram() { return QXUKEY_PATHS_CMAKE; }

}  // namespace qxtest
