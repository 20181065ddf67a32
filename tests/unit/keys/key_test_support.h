#pragma once
// What the key context and key operation tests share: their own runtime folder and key settings, a
// clock that never sleeps, a scripted user interface and a fake key behind the HID backend.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keys/key_context.h"
#include "keys/ui.h"
#include "base/clock.h"
#include "support/thread_rules.h"
#include "tests/support/fake_key.h"
#include "tests/support/scripted_ui.h"
#include "tests/paths/test_paths.h"

namespace qx::test {

using qx::testing::FakeBackend;
using qx::testing::FakeKey;
using qx::testing::KeyAnswer;
using qx::testing::KeyPath;
using qx::testing::ScopedBackend;

// Once per test program: a private runtime folder (named mutexes) and the shipped key settings.
// Folders the test program made; removed when it ends.
inline std::vector<std::string>& TemporaryFolders() {
  static std::vector<std::string> folders;
  return folders;
}

inline std::string MakeTemporaryFolder(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  const char* dir = ::mkdtemp(tmpl.data());
  if (dir == nullptr) std::abort();
  ::chmod(dir, 0700);
  static bool registered = [] {
    TemporaryFolders();  // built first, so that it still exists when the exit handler runs
    std::atexit([] {
      std::error_code ec;
      for (const std::string& f : TemporaryFolders()) std::filesystem::remove_all(f, ec);
    });
    return true;
  }();
  (void)registered;
  TemporaryFolders().push_back(dir);
  return dir;
}

inline void PrepareProcessEnvironment() {
  static bool done = [] {
    ::setenv("QXUKEY_RUNTIME_DIR", MakeTemporaryFolder("qxukey-keyops").c_str(), 1);
    ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 1);
    return true;
  }();
  (void)done;
}

// A clock that never sleeps and may be used by several threads at once.
class ThreadSafeFakeClock : public IClock {
 public:
  uint64_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t ms) override {
    now_ += ms;
    slept_ += ms;
  }
  uint64_t totalSleptMs() const { return slept_.load(); }

 private:
  std::atomic<uint64_t> now_{1000};
  std::atomic<uint64_t> slept_{0};
};

// A fake key with a personalised file system, plugged in, with a fake clock and the scripted UI.
class FakeKeyFixture : public ::testing::Test {
 protected:
  FakeKeyFixture() : clockScope_(&clock_), backendScope_(&backend_), uiScope_(*services_, &ui_) {
    PrepareProcessEnvironment();
    key_ = std::make_shared<FakeKey>();
    key_->Personalise("My key", "12345678");
    key_->keyInformation = ByteBuffer{'Q', 'X', '-', '0', '0', '4', '2'};
    path_ = KeyPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    backend_.Add(path_, key_, hid::kKeyVendor, hid::kKeyProduct);
  }

  std::shared_ptr<CKeyContext> Build() { return CKeyContext::Build(path_.c_str(), services_); }

  ThreadSafeFakeClock clock_;
  ScopedClock clockScope_;
  FakeBackend backend_;
  ScopedBackend backendScope_;
  std::shared_ptr<CKeyServices> services_ = std::make_shared<CKeyServices>();
  ScriptedUi ui_;
  ScopedUi uiScope_;
  std::shared_ptr<FakeKey> key_;
  std::string path_;
};

}  // namespace qx::test
