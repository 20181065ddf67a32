#pragma once
// A private folder per test with its runtime and data folders, so tests never touch the user's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qx::test {

class TempFolders {
 public:
  TempFolders() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qxpresence-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    root_ = tmpl;
    runtime_ = root_ + "/run";
    data_ = root_ + "/data";
    ::setenv("QXUKEY_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("QXUKEY_DATA_DIR", data_.c_str(), 1);
  }
  ~TempFolders() {
    ::unsetenv("QXUKEY_RUNTIME_DIR");
    ::unsetenv("QXUKEY_DATA_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  const std::string& runtime() const { return runtime_; }
  const std::string& data() const { return data_; }

 private:
  std::string root_, runtime_, data_;
};

}  // namespace qx::test
