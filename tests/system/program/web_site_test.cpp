// On a display, the manager opens the bank's web site once for every key that arrives, through the
// desktop's URL opener, and forces the change of a factory PIN on the key's keypad.
#include <gtest/gtest.h>

#include "../common/system_env.h"

namespace {

using namespace qxtest;

constexpr char kBankUrl[] = "https://bank.example/qxukey";
// A display number that no other X server of this machine uses.
std::string FreeDisplay() {
  for (int n = 100 + ::getpid() % 400;; ++n) {
    const std::string d = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + d) && !std::filesystem::exists("/tmp/.X" + d + "-lock"))
      return ":" + d;
  }
}

std::string Waiting(const std::string& key) {
  return JsonField(qxtest::Run({Bin("qxukey-emu"), "status", key, "--json"}).out, "waiting");
}

TEST(WebSite, OpenedOnceForEachArrivingKeyAndAFactoryPinMustBeChanged) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  SystemEnv env;
  const std::string display = FreeDisplay();
  Program xvfb({"/usr/bin/Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, env.Path("xvfb.log"));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1)); }))
      << ReadFile(env.Path("xvfb.log"));

  // The test opener stands in for the desktop's: it writes down every address it is asked to open.
  const std::string bin = env.Path("opener");
  std::filesystem::create_directory(bin);
  const std::string opened = env.Path("opened.txt");
  {
    std::ofstream o(bin + "/xdg-open");
    o << "#!/bin/sh\necho \"$@\" >> '" << opened << "'\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0700);
  {
    std::ofstream s(env.Path("QXUKeyConfig.ini"));
    s << "[VERSION]\nVALUE=test\n[BANK]\nURL=" << kBankUrl << "\n[DEVICES]\nVIRTUAL=1\n";
  }
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  ::setenv("QXUKEY_CONFIG", env.Path("QXUKeyConfig.ini").c_str(), 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  ASSERT_TRUE(env.CreateKey("k1", true));  // still the factory PIN
  ASSERT_TRUE(env.CreateKey("k2"));
  ASSERT_TRUE(env.StartEmulator({"k1", "k2"}));
  ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "unplug", "k2"}).exit, 0);
  const bool started = env.StartManager(1);
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("QXUKEY_CONFIG");
  ::unsetenv("DISPLAY");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ASSERT_TRUE(started) << ReadFile(env.ManagerLog());

  // The factory PIN: the manager waits for the new PIN on the key's keypad.
  EXPECT_TRUE(Eventually([] { return Waiting("k1") == "keypad-change"; })) << Waiting("k1");
  EXPECT_TRUE(Eventually([&] { return ReadFile(opened) == std::string(kBankUrl) + "\n"; })) << ReadFile(opened);

  // A second key opens the site once more, for itself only.
  ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "plug", "k2"}).exit, 0);
  const std::string twice = std::string(kBankUrl) + "\n" + kBankUrl + "\n";
  EXPECT_TRUE(Eventually([&] { return ReadFile(opened) == twice; })) << ReadFile(opened);

  // The customer types the factory PIN and a new one on the keypad.
  ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "keypad", "k1"}, "12345678#24681357\n").exit, 0);
  EXPECT_TRUE(Eventually([] { return Waiting("k1") == "none"; }));
  // The key stops waiting as the last digit is typed; the manager takes the key's answer a moment
  // later, and what it tells of the PIN meanwhile is what it knew before.
  std::string info;
  EXPECT_TRUE(Eventually([&] {
    info = env.Q({"--key", KeyId("k1"), "pin-info"}).out;
    return JsonField(info, "factory_pin") == "false";
  })) << info;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadFile(opened), twice);
}

}  // namespace
