// What cmake --install lays down for the module, and what the module shows of itself to the loader.
#include <filesystem>

#include "pkcs11_system.h"
#include "tests/paths/test_paths.h"

namespace qxtest {
namespace {

class Installation : public Pkcs11System {};

TEST_F(Installation, TheModuleExportsC_GetFunctionListAndNothingElse) {
  Result symbols = Exec({Tool("nm"), "-D", "--defined-only", ModulePath()});
  ASSERT_EQ(symbols.exit, 0) << symbols.out;
  std::vector<std::string> names;
  std::stringstream lines(symbols.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, std::vector<std::string>{"C_GetFunctionList"}) << symbols.out;
}

TEST_F(Installation, TheModuleAndItsP11KitFileGoWhereP11KitLooks) {
  Start();
  const std::string prefix = Dir("prefix");
  Result install = Exec({qxtest::CMakeProgram(), "--install", qxtest::BuildPath(), "--prefix", prefix, "--component", "pkcs11"});
  ASSERT_EQ(install.exit, 0) << install.out;
  std::string module;
  for (const auto& e : std::filesystem::recursive_directory_iterator(prefix)) {
    if (e.path().filename() == "libqxukey-pkcs11.so") module = e.path().string();
  }
  ASSERT_FALSE(module.empty()) << install.out;
  EXPECT_EQ(std::filesystem::path(module).parent_path().filename(), "pkcs11");
  const std::string registration = prefix + "/share/p11-kit/modules/qxukey.module";
  ASSERT_TRUE(std::filesystem::exists(registration)) << install.out;
  EXPECT_TRUE(Contains(ReadFile(registration), "module: " + module + "\n")) << ReadFile(registration);

  // p11-kit reads the same file as a user's own registration: the installed module serves the key.
  const std::string dir = UserModuleConfigs();
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(registration, dir + "/qxukey.module");
  std::vector<std::string> args = {Tool("p11-kit"), "list-modules"};
  if (::geteuid() == 0) args.insert(args.begin(), {Tool("unshare"), "--user", "--map-user=1000", "--map-group=1000"});
  Result modules = Exec(args);
  EXPECT_TRUE(Contains(modules.out, module)) << modules.out;
  EXPECT_TRUE(Contains(modules.out, "token: Key k1")) << modules.out;
}

}  // namespace
}  // namespace qxtest
