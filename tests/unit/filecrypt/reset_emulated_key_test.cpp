// End to end: the shipped reset script, run through the command layer against the emulated key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "emulator/emulated_device.h"
#include "emulator/virtual_key.h"
#include "filecrypt/file_crypt.h"
#include "filecrypt/reset_runner.h"
#include "base/clock.h"
#include "test_support.h"
#include "tests/support/fake_key.h"
#include "transport/hid_manager.h"
#include "ukey/ukey.h"
#include "tests/paths/test_paths.h"

namespace {

const qx::KeySettings& Settings() {
  static const qx::KeySettings s = [] {
    qx::KeySettings k;
    std::string error;
    EXPECT_TRUE(qx::LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), k, error)) << error;
    return k;
  }();
  return s;
}

bool Has(const std::string& json, const std::string& part) { return json.find(part) != std::string::npos; }

TEST(ResetEmulatedKey, WipesContainersAndRestoresTheFactoryPin) {
  // The command layer authenticates with the process's key settings.
  ::setenv("QXUKEY_KEYS", qxtest::SourcePath("/config/qxukey-keys.ini").c_str(), 0);
  qx::test::TempDir dir;
  std::string stateFile = dir.File("resetme.key");

  qx::emu::CreateOptions options;
  options.label = "Salary";
  options.pin = "24681357";
  options.withCerts = true;
  std::string error;
  ASSERT_TRUE(qx::emu::VirtualKey::Create(stateFile, options, Settings(), error)) << error;
  std::shared_ptr<qx::emu::VirtualKey> key = qx::emu::VirtualKey::Load(stateFile, Settings(), error);
  ASSERT_TRUE(key) << error;
  std::string before = key->StatusJson();
  ASSERT_TRUE(Has(before, "\"certificate\":true")) << before;
  ASSERT_TRUE(Has(before, "\"changed_from_manager\":true")) << before;

  std::vector<std::u16string> lines;
  QXFileCrypt crypt(qx::test::ShippedKeys());
  ASSERT_TRUE(qx::LoadResetScript(crypt, qxtest::BinPath("/FS1024.dat"), lines));

  qx::FakeClock clock;
  qx::ScopedClock scopedClock(&clock);
  qx::emu::EmulatedBackend backend;
  backend.Plug(key);
  qx::testing::ScopedBackend scopedBackend(&backend);
  CHidManager hid;
  ASSERT_EQ(hid.Open(qx::emu::VirtualDevicePath(key->Name()).c_str()), 1);
  CUKey ukey(&hid);

  // Without the session's external authentication the key refuses the reset and keeps everything.
  qx::ResetOutcome refused = qx::RunKeyReset(ukey, nullptr, lines, nullptr);
  EXPECT_NE(refused.status, qx::kOk);
  EXPECT_TRUE(Has(key->StatusJson(), "\"certificate\":true"));

  ASSERT_EQ(ukey.ExternalAuthenticate(), qx::kOk);
  size_t lastIndex = 0, lastCount = 0;
  qx::ResetOutcome done = qx::RunKeyReset(ukey, nullptr, lines, [&](size_t i, size_t n) {
    lastIndex = i;
    lastCount = n;
  });
  EXPECT_EQ(done.status, qx::kOk);
  EXPECT_EQ(lastIndex + 1, lastCount);

  // What the key kept, read back from its state file.
  key.reset();
  std::unique_ptr<qx::emu::VirtualKey> reloaded = qx::emu::VirtualKey::Load(stateFile, Settings(), error);
  ASSERT_TRUE(reloaded) << error;
  std::string after = reloaded->StatusJson();
  EXPECT_TRUE(Has(after, "\"containers\":[]")) << after;
  EXPECT_TRUE(Has(after, "\"label\":\"\"")) << after;
  EXPECT_TRUE(Has(after, "\"changed_from_manager\":false")) << after;
  EXPECT_TRUE(Has(after, "\"blocked\":false")) << after;
}

}  // namespace
