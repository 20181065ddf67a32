// The demo bank's page (web/demo, what `scripts/run --web` serves) in Chromium: it lists the key's
// certificates and signs its sample transfer, which the key shows as the documentation's transfer.
// With QXUKEY_SCREENSHOTS naming a folder, the page before and after and the key's screen are
// written there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../web_system.h"
#include "browser_driver.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;

TEST(ChromiumDemoBank, ListsTheCertificatesAndSignsTheSampleTransferTheKeyShowed) {
  std::unique_ptr<SystemEnv> env = StartSystem({{"k1", true}});
  ASSERT_NE(env, nullptr);
  const std::string home = env->Path("home");
  ASSERT_TRUE(InstallHostManifests(home));
  WriteHostSettings(*env, "");
  BrowserDriver browser("chromium", home, env->Path("browser.log"), qxtest::SourcePath() + "/web/demo");
  ASSERT_TRUE(browser.ready()) << browser.fault() << ReadFile(env->Path("browser.log"));
  WriteHostSettings(*env, browser.allowed() + "/");
  const char* shots = std::getenv("QXUKEY_SCREENSHOTS");
  const std::string enrolled = EnrolledCertificate(*env, "k1", "QXUKEY-RSA");

  ASSERT_TRUE(browser.Open("bank"));
  EXPECT_NE(browser.Text("bank", "#keys-status", "choose the certificate"), "") << ReadFile(env->Path("browser.log"));
  EXPECT_NE(browser.Text("bank", "#certificates", "CN=Key k1 Signature"), "");
  const std::string document = browser.Text("bank", "#document", "</SignData>");
  if (shots != nullptr) {
    ASSERT_TRUE(browser.Screenshot("bank", std::string(shots) + "/web_demo_before.png"));
  }

  ASSERT_TRUE(browser.Click("bank", "#sign"));
  ASSERT_TRUE(KeyShows("k1", Transfer())) << qxtest::Run({Bin("qxukey-emu"), "screen", "k1", "--text"}).out;
  if (shots != nullptr) {
    ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "screen", "k1", "--png", std::string(shots) + "/web_key_transaction.png"}).exit,
              0);
  }
  ASSERT_TRUE(Press("k1", "confirm"));
  ASSERT_TRUE(TypePin("k1", "24681357"));
  EXPECT_NE(browser.Text("bank", "#sign-status", "Signed on the key."), "");
  const std::string signature = browser.Text("bank", "#signature");
  EXPECT_NE(ServerVerifies(*env, enrolled, "rsa-sha256", signature, document).find("Verified OK"), std::string::npos);
  if (shots != nullptr) {
    ASSERT_TRUE(browser.Screenshot("bank", std::string(shots) + "/web_demo_after.png"));
  }
  ::unsetenv("QXUKEY_CONFIG");
}

}  // namespace
