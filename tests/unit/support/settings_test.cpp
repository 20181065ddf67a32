#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/ini.h"
#include "support/settings.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qxukey-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ProfileFile, MissingFileSectionOrKeyGiveTheDefault) {
  TempDir dir;
  std::string path = dir.File("a.ini", "[VERSION]\nVALUE = 2.0.1 \n[OTHER]\nX=1\n");
  EXPECT_EQ(qx::GetProfileString(path, "VERSION", "VALUE"), "2.0.1");
  EXPECT_EQ(qx::GetProfileString(path, "version", "value"), "2.0.1");
  EXPECT_EQ(qx::GetProfileString(path, "NOPE", "VALUE", "d"), "d");
  EXPECT_EQ(qx::GetProfileString(path, "VERSION", "NOPE", "d"), "d");
  EXPECT_EQ(qx::GetProfileString(dir.path() + "/missing.ini", "VERSION", "VALUE"), "");
}

TEST(ProfileFile, ValuesAreCutAt511Characters) {
  TempDir dir;
  std::string path = dir.File("a.ini", "[VERSION]\nVALUE=" + std::string(700, 'x') + "\n");
  EXPECT_EQ(qx::GetProfileString(path, "VERSION", "VALUE").size(), 511u);
}

TEST(ProfileFile, AGarbledLineIsNamedWithItsFile) {
  TempDir dir;
  std::string path = dir.File("bad.ini", "[A]\nthis is not a setting\n");
  std::string error;
  EXPECT_FALSE(qx::CheckProfileFile(path, error));
  EXPECT_NE(error.find("bad.ini:2"), std::string::npos) << error;
}

TEST(KeySettings, TheShippedFileLoads) {
  const char* src = QXUKEY_SOURCE_DIR;
  qx::KeySettings k;
  std::string error;
  ASSERT_TRUE(qx::LoadKeySettings(std::string(src) + "/config/qxukey-keys.ini", k, error)) << error;
  EXPECT_EQ(k.digestSeed.size(), 4u);
  EXPECT_EQ(k.factoryPin.size(), 8u);
}

TEST(KeySettings, AFaultyEntryIsRefusedNamingFileAndEntry) {
  TempDir dir;
  const char* src = QXUKEY_SOURCE_DIR;
  std::ifstream in(std::string(src) + "/config/qxukey-keys.ini");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.find("SmKeyInput=");
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 11, 4, "ZZZZ");
  std::string path = dir.File("keys.ini", text);
  qx::KeySettings k;
  std::string error;
  EXPECT_FALSE(qx::LoadKeySettings(path, k, error));
  EXPECT_NE(error.find("keys.ini"), std::string::npos) << error;
  EXPECT_NE(error.find("SmKeyInput"), std::string::npos) << error;
}

TEST(RuntimeDir, AFolderOpenToOthersIsRefused) {
  TempDir dir;
  std::string open = dir.path() + "/rt";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ::chmod(open.c_str(), 0777);
  ::setenv("QXUKEY_RUNTIME_DIR", open.c_str(), 1);
  std::string out, error;
  EXPECT_FALSE(qx::RuntimeDir(out, error));
  EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
  ::chmod(open.c_str(), 0700);
  EXPECT_TRUE(qx::RuntimeDir(out, error)) << error;
  EXPECT_EQ(out, open);
  ::unsetenv("QXUKEY_RUNTIME_DIR");
}

}  // namespace
