#pragma once
// Gives a test its own runtime folder (0700, removed afterwards), so tests run in parallel without
// meeting each other's windows and mutexes.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qx::testing {

class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir() {
    char tmpl[] = "/tmp/qxukey-rt-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::chmod(path_.c_str(), 0700);
    const char* old = ::getenv("QXUKEY_RUNTIME_DIR");
    if (old) old_ = old, hadOld_ = true;
    ::setenv("QXUKEY_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~ScopedRuntimeDir() {
    if (hadOld_)
      ::setenv("QXUKEY_RUNTIME_DIR", old_.c_str(), 1);
    else
      ::unsetenv("QXUKEY_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
  ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
  bool hadOld_ = false;
};

// Waits for a forked child and gives its exit code (-1 when it did not exit normally).
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qx::testing
