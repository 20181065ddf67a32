// The module the browsers are told of: the build tree's beside a program that runs from one, else
// the installed one.
#include "browsers/module_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/unit/platform/temp_folders.h"

namespace qx::test {
namespace {

TEST(ModulePath, TheBuildTreesModuleBesideTheProgramElseTheInstalledOne) {
  TempFolders folders;
  const std::string tree = folders.root() + "/tree";
  std::filesystem::create_directories(tree + "/bin");
  ::setenv("QXUKEY_PROGRAM_DIR", (tree + "/bin").c_str(), 1);
  const std::string installed = browsers::Pkcs11ModulePath();
  EXPECT_EQ(installed.front(), '/');
  EXPECT_NE(installed.find("/pkcs11/libqxukey-pkcs11.so"), std::string::npos) << installed;
  EXPECT_EQ(installed.rfind(folders.root(), 0), std::string::npos);

  std::filesystem::create_directories(tree + "/lib");
  std::ofstream(tree + "/lib/libqxukey-pkcs11.so") << "built";
  EXPECT_EQ(browsers::Pkcs11ModulePath(), tree + "/lib/libqxukey-pkcs11.so");
  ::unsetenv("QXUKEY_PROGRAM_DIR");
}

TEST(ModulePath, OurLibraryIsKnownByItsFileNameWherever) {
  EXPECT_TRUE(browsers::IsOurLibrary("/usr/lib/x86_64-linux-gnu/pkcs11/libqxukey-pkcs11.so"));
  EXPECT_TRUE(browsers::IsOurLibrary("libqxukey-pkcs11.so"));
  EXPECT_FALSE(browsers::IsOurLibrary("/usr/lib/libqxukey-pkcs11.so.1"));
  EXPECT_FALSE(browsers::IsOurLibrary("/usr/lib/libqxukey-pkcs11.so/other.so"));
  EXPECT_FALSE(browsers::IsOurLibrary(""));
}

}  // namespace
}  // namespace qx::test
