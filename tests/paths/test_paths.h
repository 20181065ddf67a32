#pragma once
// The source tree and the build folder of this build, for tests, benches and fuzz targets. Each
// returns its folder with `rest` appended as it is written ("/config/x.ini").
#include <string>
#include <string_view>

namespace qxtest {

std::string SourcePath(std::string_view rest = {});
std::string BuildPath(std::string_view rest = {});
// The build's programs: BuildPath("/bin") + rest.
std::string BinPath(std::string_view rest = {});
std::string Pkcs11ModuleFile();
// The cmake that configured the build, for its --install.
std::string CMakeProgram();

}  // namespace qxtest
