// Two processes on one key served on the virtual bus: each builds its key contexts over and over.
// Building authenticates to the key and reads its protected files under the card mutex; the key
// refuses a protected command that does not follow its own challenge, so two processes whose
// sequences interleave see failed reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "../../system/broker/processes.h"
#include "keys/key_list.h"
#include "emulator/test_ca.h"
#include "emulator/virtual_key.h"
#include "support/hid_settings.h"
#include "key_test_support.h"

namespace qx::test {
namespace {

constexpr const char* kLabel = "Shared key";

// Sets an environment variable for the test's life and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using Certificates = std::vector<ByteBuffer>;

// The label and the three certificates a freshly built context holds, or an explanation.
bool ReadKey(CKeyList& list, const std::string& path, Certificates& certs, std::string& why) {
  auto ctx = list.AddKey(path.c_str());
  if (!ctx) return why = "no context", false;
  if (ctx->Label() != kLabel) return why = "label '" + ctx->Label() + "'", false;
  certs.clear();
  for (const KeyEntry& container : ctx->Containers().Snapshot()) {
    for (const KeyPairEntry& pair : container.pairs) {
      if (pair.certificateLength == 0 || pair.certificateLength > kCertificateCacheSize || pair.certificate[0] != 0x30)
        return why = std::string("no certificate in ") + container.name, false;
      certs.emplace_back(pair.certificate, pair.certificate + pair.certificateLength);
    }
  }
  list.RemoveKey(path.c_str());
  if (certs.size() != 3) return why = std::to_string(certs.size()) + " certificates", false;
  return true;
}

// A child's whole life: 0 when every one of its contexts read the key completely and alike.
int ReadRepeatedly(const std::string& path) {
  CKeyList list;
  Certificates first;
  for (int i = 0; i < 20; ++i) {
    Certificates certs;
    std::string why;
    if (!ReadKey(list, path, certs, why)) {
      std::fprintf(stderr, "process %d, round %d: %s\n", static_cast<int>(::getpid()), i, why.c_str());
      return 1;
    }
    if (i == 0) first = certs;
    else if (certs != first) {
      std::fprintf(stderr, "process %d, round %d: certificates differ\n", static_cast<int>(::getpid()), i);
      return 1;
    }
  }
  return 0;
}

// The child's exit status, or -1 when it crashed or did not end within five minutes (it is killed then).
int WaitForChild(pid_t pid) {
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  bool ended = false;
  while (!(ended = ::waitpid(pid, &st, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(KeyTwoProcessesTest, TwoProcessesOnOneKeyNeverInterleaveTheirSequences) {
  PrepareProcessEnvironment();  // the shipped key settings
  const std::string root = MakeTemporaryFolder("qxukey-two-processes");
  ScopedEnv runtime("QXUKEY_RUNTIME_DIR", root + "/run");
  ScopedEnv data("QXUKEY_DATA_DIR", root + "/data");
  ScopedEnv virtualKeys("QXUKEY_VIRTUAL_KEYS", "1");  // the default backend takes the emulator's key
  qx::ConnectHidToSettings();
  ASSERT_EQ(::mkdir((root + "/run").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/data").c_str(), 0700), 0);
  ASSERT_EQ(qxtest::Run({qxtest::Bin("qxukey-emu"), "create", "shared", "--label", kLabel, "--with-certs"}).exit, 0);
  // No manager: the two processes below are the key's only users.
  qxtest::Background server({qxtest::Bin("qxukey-emu"), "serve"});
  ASSERT_TRUE(qxtest::Eventually([&] { return std::filesystem::exists(root + "/run/hidbus/shared.key"); }));
  const std::string path = emu::VirtualDevicePath("shared");

  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(ReadRepeatedly(path));
  }
  for (pid_t child : children) EXPECT_EQ(WaitForChild(child), 0);
}

}  // namespace
}  // namespace qx::test
