// Damaged files on disk: the programs say which file is wrong and carry on where they can; none crashes.
#include <gtest/gtest.h>

#include "../common/system_env.h"
#include "support/settings.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Ways a file gets damaged: cut short, a flipped byte, binary noise, empty.
struct Damage {
  const char* name;
  std::string (*apply)(const std::string& good);
};
const Damage kDamages[] = {
    {"cut short", [](const std::string& g) { return g.substr(0, g.size() / 2); }},
    {"flipped byte", [](const std::string& g) {
       std::string d = g;
       d[d.size() / 3] = static_cast<char>(d[d.size() / 3] ^ 0x01);
       return d;
     }},
    {"binary noise", [](const std::string&) {
       static const char kNoise[] = "\x00\xff\x13[[[\x80garbage=\xfe\n\x01";
       return std::string(kNoise, sizeof kNoise - 1);
     }},
    {"empty", [](const std::string&) { return std::string(); }},
};

TEST(DamagedFiles, EmulatorStateFileIsNamedAndTheOtherKeysAreServed) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    SystemEnv env;
    ASSERT_TRUE(env.CreateKey("good"));
    ASSERT_TRUE(env.CreateKey("bad"));
    const std::string bad = env.Data() + "/emulator/bad.key";
    Write(bad, damage.apply(ReadFile(bad)));

    // Named on the command line, the damaged key ends the server with the file's name.
    Program named({Bin("qxukey-emu"), "serve", "bad"}, env.Path("named.log"));
    EXPECT_EQ(named.WaitExit(), 4);
    EXPECT_NE(ReadFile(env.Path("named.log")).find("state file " + bad + " is corrupt"), std::string::npos)
        << ReadFile(env.Path("named.log"));
    Result status = qxtest::Run({Bin("qxukey-emu"), "status", "bad", "--json"});
    EXPECT_EQ(status.exit, 4);

    // Serving the whole folder skips it, names it, and the manager sees the good key only.
    ASSERT_TRUE(env.StartEmulator({"good"}));
    ASSERT_TRUE(env.StartManager(1)) << ReadFile(env.ManagerLog());
    EXPECT_FALSE(env.Plugged("bad"));
    EXPECT_NE(ReadFile(env.EmulatorLog()).find(bad), std::string::npos) << ReadFile(env.EmulatorLog());
    EXPECT_EQ(env.Q({"--key", KeyId("good"), "pin-info"}).exit, 0);
  }
}

TEST(DamagedFiles, ManagerNamesADamagedSettingsFileAndServesWithDefaults) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    SystemEnv env;
    const std::string good = ReadFile(qxtest::BinPath() + "/QXUKeyConfig.ini");
    const std::string path = env.Path("QXUKeyConfig.ini");
    Write(path, damage.apply(good.empty() ? std::string("[VERSION]\nVALUE=1.0\n") : good));
    ::setenv("QXUKEY_CONFIG", path.c_str(), 1);
    // The damage may take the development copy's acceptance of emulated keys with it.
    ::setenv("QXUKEY_VIRTUAL_KEYS", "1", 1);
    ASSERT_TRUE(env.CreateKey("k1"));
    ASSERT_TRUE(env.StartEmulator({"k1"}));
    EXPECT_TRUE(env.StartManager(1)) << ReadFile(env.ManagerLog());
    EXPECT_EQ(env.Q({"pin-info"}).exit, 0);
    EXPECT_TRUE(env.manager->Running());
    std::string error;
    const bool parses = qx::CheckManagerSettings(error, path);
    EXPECT_EQ(ReadFile(env.ManagerLog()).find(path) != std::string::npos, !parses) << ReadFile(env.ManagerLog());
    ::unsetenv("QXUKEY_CONFIG");
    ::unsetenv("QXUKEY_VIRTUAL_KEYS");
  }
}

TEST(DamagedFiles, DamagedKeySettingsFileIsNamedByTheManagerAndTheEmulator) {
  const std::string good = ReadFile(qxtest::SourcePath() + "/config/qxukey-keys.ini");
  ASSERT_FALSE(good.empty());
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    SystemEnv env;
    ASSERT_TRUE(env.CreateKey("k1"));
    const std::string path = env.Path("qxukey-keys.ini");
    // A flipped byte may land in a comment; the file must then still work.
    const std::string damaged = damage.apply(good);
    Write(path, damaged);
    qx::KeySettings k;
    std::string error;
    const bool stillValid = qx::LoadKeySettings(path, k, error);
    ::setenv("QXUKEY_KEYS", path.c_str(), 1);
    // Nobody answers the manager's message about the file: it takes Cancel and ends.
    ::setenv("QXUKEY_NO_DIALOGS", "1", 1);
    Program manager({Bin("QXUKeyManager"), "-Hide"}, env.ManagerLog());
    if (stillValid) {
      // The damage left a valid file behind: the manager starts as with the shipped one.
      EXPECT_TRUE(Eventually([&] {
        return !manager.Running() || !qx::msgbus::FindWindow("", qx::rec::kHostWindowTitle).empty();
      }));
      EXPECT_TRUE(manager.Running()) << ReadFile(env.ManagerLog());
      ::unsetenv("QXUKEY_KEYS");
      continue;
    }
    const int code = manager.WaitExit();
    ::unsetenv("QXUKEY_NO_DIALOGS");
    Result create = qxtest::Run({Bin("qxukey-emu"), "create", "k2"});
    // The client encrypts PIN blocks with the key settings: it names the file before taking a PIN.
    Result verify = qxtest::Run({"/bin/sh", "-c", "exec \"$0\" --pin-stdin verify-pin 2>&1", Bin("qxukey")},
                                std::string(kTestPin) + "\n");
    ::unsetenv("QXUKEY_KEYS");
    EXPECT_EQ(code, 1);
    EXPECT_NE(ReadFile(env.ManagerLog()).find(path), std::string::npos) << ReadFile(env.ManagerLog());
    EXPECT_EQ(create.exit, 4);
    EXPECT_EQ(verify.exit, 7);
    EXPECT_NE(verify.out.find(path), std::string::npos) << verify.out;
    EXPECT_EQ(verify.out.find("PIN is"), std::string::npos) << verify.out;
  }
}

}  // namespace
