// Firefox ESR, headless with a fresh profile, loads the module that the package's policy file names:
// the very file the install puts in Firefox's distribution folder, its module path turned to this
// build's module.
#include <gtest/gtest.h>

#include "tests/system/common/firefox_app.h"
#include "tests/system/common/system_env.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;

const std::string kModule = qxtest::BuildPath("/lib/libqxukey-pkcs11.so");

TEST(FirefoxPolicy, FirefoxLoadsTheModuleThePackagesPolicyNamesIntoAFreshProfile) {
#ifdef QXUKEY_SANITIZED
  GTEST_SKIP() << "a sanitized module loads into no browser";
#endif
  if (const std::string why = FirefoxApp::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  SystemEnv env;
  std::string policy = ReadFile(qxtest::BuildPath("/browsers/policies.json"));
  const std::string installed = QXUKEY_INSTALLED_MODULE;
  const size_t at = policy.find("\"" + installed + "\"");
  ASSERT_NE(at, std::string::npos) << policy;
  policy.replace(at + 1, installed.size(), kModule);
  const FirefoxApp firefox(env.Path("firefox"), policy);
  const std::string profile = env.Path("profile");
  FirefoxApp::QuietProfile(profile);

  const Result run = qxtest::Run({"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/timeout", "-k", "5", "90",
                          firefox.Program(), "--headless", "--no-remote", "--profile", profile, "--screenshot",
                          env.Path("page.png"), "about:blank"});
  ASSERT_EQ(run.exit, 0) << run.out;
  const std::string listed = qxtest::Run({"/usr/bin/modutil", "-list", "-dbdir", "sql:" + profile}).out;
  EXPECT_NE(listed.find("QXUKey\n\tlibrary name: " + kModule), std::string::npos) << listed;
}

}  // namespace
