#pragma once
// What the protected-file and reset tests share: the shipped keys, a temporary folder, an
// environment variable for a scope.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "filecrypt/protected_file_keys.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace qx::test {

inline const ProtectedFileKeys& ShippedKeys() {
  static const ProtectedFileKeys keys = [] {
    KeySettings settings;
    std::string error;
    bool ok = LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), settings, error);
    EXPECT_TRUE(ok) << error;
    return ProtectedFileKeys::FromSettings(settings);
  }();
  return keys;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qxukey-fc-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullptr removes) an environment variable for a scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (hadOld_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace qx::test
