// The extension and the manifests that let it reach the host agree: Chromium's id of the extension
// is the one its "key" gives, and every host manifest (the build's and the installed ones) and the
// file that announces the extension to Chromium name that id; Firefox's name the extension's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>
#include "tests/paths/test_paths.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

Json ReadJson(const fs::path& path) {
  std::ifstream f(path);
  return Json::parse(std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()), nullptr, false);
}

// Chromium's extension id: the first 128 bits of SHA-256 of the public key, in the letters a to p.
std::string ChromiumId(const std::string& keyBase64) {
  std::vector<unsigned char> der(keyBase64.size());
  const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(keyBase64.data()),
                                static_cast<int>(keyBase64.size()));
  if (n <= 0) return "";
  size_t len = static_cast<size_t>(n);
  for (size_t i = keyBase64.size(); i > 0 && keyBase64[i - 1] == '='; --i) --len;
  unsigned char digest[32];
  unsigned int dn = 0;
  EVP_Digest(der.data(), len, digest, &dn, EVP_sha256(), nullptr);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
    id.push_back(static_cast<char>('a' + (digest[i] & 0x0F)));
  }
  return id;
}

TEST(WebExtension, ItsIdIsTheOneEveryManifestNames) {
  const Json extension = ReadJson(fs::path(qxtest::SourcePath()) / "web/extension/manifest.json");
  ASSERT_TRUE(extension.is_object());
  EXPECT_EQ(extension["manifest_version"], 3);
  const std::string id = ChromiumId(extension["key"].get<std::string>());
  ASSERT_EQ(id.size(), 32u);
  const std::string gecko = extension["browser_specific_settings"]["gecko"]["id"];

  for (const fs::path& dir : {fs::path(qxtest::BuildPath("/web/native-messaging")), fs::path(qxtest::BuildPath("/web")) / "host/installed"}) {
    SCOPED_TRACE(dir.string());
    const Json chromium = ReadJson(dir / "chromium/com.qxukey.web.json");
    const Json firefox = ReadJson(dir / "firefox/com.qxukey.web.json");
    EXPECT_EQ(chromium["name"], "com.qxukey.web");
    EXPECT_EQ(chromium["type"], "stdio");
    EXPECT_EQ(chromium["allowed_origins"], Json::array({"chrome-extension://" + id + "/"}));
    EXPECT_EQ(firefox["name"], "com.qxukey.web");
    EXPECT_EQ(firefox["allowed_extensions"], Json::array({gecko}));
    EXPECT_EQ(fs::path(chromium["path"].get<std::string>()).filename(), "qxukey-web");
    EXPECT_EQ(firefox["path"], chromium["path"]);
  }
  EXPECT_TRUE(fs::exists(fs::path(qxtest::BuildPath("/web")) / "extension" / (id + ".json")));
  EXPECT_TRUE(fs::exists(fs::path(qxtest::BuildPath("/web")) / "extension" / (gecko + ".xpi")));
}

}  // namespace
