// Which pages may ask: the origins of the system settings (the bank's address and the list beside
// it), https only, http://127.0.0.1 in a test build only; never the customer's own settings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/settings.h"
#include "web/origin.h"

namespace {

using namespace qx::web;

TEST(WebOrigin, AddressesAreWrittenAsBrowsersWriteOrigins) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: not an origin a page has
  };
  const Case cases[] = {
      {"https://bank.example", "https://bank.example"},
      {"https://Bank.Example/online/index.html?x=1#top", "https://bank.example"},
      {"HTTPS://bank.example:443/", "https://bank.example"},
      {"https://bank.example:8443", "https://bank.example:8443"},
      {"https://bank.example:08443/", "https://bank.example:8443"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://xn--fiqs8s.example", "https://xn--fiqs8s.example"},
      {"https://user@bank.example", nullptr},
      {"https://bank.example:0", nullptr},
      {"https://bank.example:65536", nullptr},
      {"https://bank.example:", nullptr},
      {"https://bank.example:8a", nullptr},
      {"https://", nullptr},
      {"ftp://bank.example", nullptr},
      {"bank.example", nullptr},
      {"https://bank example", nullptr},
      {"https://bank.example\\@evil", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string origin;
    EXPECT_EQ(OriginOfUrl(c.url, origin), c.origin != nullptr);
    EXPECT_EQ(origin, c.origin ? c.origin : "");
  }
}

class WebOriginSettings : public ::testing::Test {
 protected:
  WebOriginSettings() {
    char tmpl[] = "/tmp/qxukey-web-origin-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/user").c_str(), 1);
    std::filesystem::create_directories(dir_ + "/user/qxukey");
  }
  ~WebOriginSettings() override {
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(WebOriginSettings, TheBanksAddressAndTheListOfTheSystemFileAloneAreAllowed) {
  const std::string system = Write("QXUKeyConfig.ini",
                                   "[BANK]\nURL=https://www.bank.example/online/\n"
                                   "[WEB]\nORIGINS=https://pay.bank.example:8443, https://sign.bank.example "
                                   "http://www.bank.example ftp://x http://127.0.0.1:8000\n");
  // The customer's file names another site: it may change the page the manager opens, not this.
  Write("user/qxukey/QXUKeyConfig.ini", "[BANK]\nURL=https://evil.example\n[WEB]\nORIGINS=https://evil.example\n");
  std::vector<std::string> faults;
  const OriginRules rules = LoadOriginRules(system, false, &faults);
  EXPECT_EQ(rules.allowed, (std::vector<std::string>{"https://www.bank.example", "https://pay.bank.example:8443",
                                                    "https://sign.bank.example"}));
  EXPECT_EQ(faults, (std::vector<std::string>{"http://www.bank.example", "ftp://x", "http://127.0.0.1:8000"}));
  EXPECT_EQ(qx::LoadManagerSettings(system).bankUrl, "https://evil.example");

  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://www.bank.example", true},
      {"https://pay.bank.example:8443", true},
      {"https://sign.bank.example", true},
      {"https://evil.example", false},
      {"https://pay.bank.example", false},
      {"https://www.bank.example:443", false},
      {"https://www.bank.example/", false},
      {"https://WWW.bank.example", false},
      {"http://www.bank.example", false},
      {"https://www.bank.example.evil.example", false},
      {"null", false},
      {"", false},
      {"http://127.0.0.1:8000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(OriginAllowed(rules, c.origin), c.allowed);
  }
}

TEST_F(WebOriginSettings, OnlyATestBuildTakesThePlainLoopbackAddress) {
  const std::string system = Write("QXUKeyConfig.ini", "[BANK]\nURL=http://127.0.0.1:8000/bank\n"
                                                       "[WEB]\nORIGINS=http://localhost:8001 http://10.0.0.1\n");
  const OriginRules shipped = LoadOriginRules(system, false);
  EXPECT_TRUE(shipped.allowed.empty());
  EXPECT_FALSE(OriginAllowed(shipped, "http://127.0.0.1:8000"));
  const OriginRules test = LoadOriginRules(system, true);
  EXPECT_EQ(test.allowed, std::vector<std::string>{"http://127.0.0.1:8000"});
  EXPECT_TRUE(OriginAllowed(test, "http://127.0.0.1:8000"));
  EXPECT_FALSE(OriginAllowed(test, "http://127.0.0.1:8001"));
  EXPECT_FALSE(OriginAllowed(test, "http://localhost:8001"));
}

TEST_F(WebOriginSettings, NoSettingsAllowNobody) {
  EXPECT_TRUE(LoadOriginRules(dir_ + "/missing.ini", true).allowed.empty());
  const std::string empty = Write("QXUKeyConfig.ini", "[BANK]\nURL=\n[WEB]\nORIGINS=\n");
  const OriginRules rules = LoadOriginRules(empty, true);
  EXPECT_TRUE(rules.allowed.empty());
  EXPECT_FALSE(OriginAllowed(rules, "https://bank.example"));
}

}  // namespace
