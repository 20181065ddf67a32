// Customers logging in to the bank's site with the key in Debian's Chromium and Firefox ESR, headless.
// The site (tests/browser/login/server.js) requires a certificate issued by the test CA and shows the
// subject it received; login.js drives the browser; the customer's hand types the PIN on the emulated
// key's keypad, presses its cancel key, or pulls the key out while the browser waits for it.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../pkcs11/pkcs11_system.h"

namespace qxtest {
namespace {

using Act = KeypadHand::Act;

// One page of a browser run, as login.js reports it.
struct Page {
  bool ok = false;
  bool plain = false;
  std::string subject, error;
};

// Bound each page of login.js and each browser run, far beyond what they take on a machine busy with
// other work (a page half a minute at the most, a run a minute).
constexpr char kPageMs[] = "90000";
constexpr int kRunSeconds = 240;
// The site gives up on a handshake after this long: Firefox shows nothing of a failed signature until
// then (docs/pkcs11.md).
constexpr char kHandshakeMs[] = "10000";

std::string Script(const std::string& name) { return qxtest::SourcePath("/tests/browser/") + name; }

class BrowserLogin : public Pkcs11System, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    Start();
    // The site's own certificate, from the test CA; the browsers accept it as the test's.
    ASSERT_EQ(Ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Dir("site.key"), "-out", Dir("site.pem"),
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-CA", Ca(),
                   "-CAkey", CaKey()}).exit,
              0);
    tlsPort_ = FreePort();
    do httpPort_ = FreePort();
    while (httpPort_ == tlsPort_);
    site_ = std::make_unique<Program>(
        std::vector<std::string>{Tool("node"), Script("login/server.js"), "--tls-port", std::to_string(tlsPort_),
                                 "--http-port", std::to_string(httpPort_), "--cert", Dir("site.pem"), "--key",
                                 Dir("site.key"), "--ca", Ca(), "--handshake-ms", kHandshakeMs},
        Dir("site.log"));
    ASSERT_TRUE(Eventually([&] { return Contains(SiteLog(), "listening"); })) << SiteLog();
    if (Chromium()) {
      profile_ = Dir("chromium-profile");
      ASSERT_TRUE(ModuleRegisteredByTheManager());
      ChooseCertificateForChromium();
    } else {
      profile_ = Dir("firefox-profile");
      ASSERT_TRUE(RegisterModuleByHand(profile_));
    }
  }
  bool Chromium() const { return GetParam() == "chromium"; }
  std::string SiteUrl() const { return "https://127.0.0.1:" + std::to_string(tlsPort_) + "/"; }
  std::string PlainUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort_) + "/"; }
  std::string SiteLog() const { return ReadFile(Dir("site.log")); }

  // Chromium reads the user's own NSS database, where the manager registers the module at its start
  // (docs/browsers.md): ready once qxukey says so. The database's empty password is set as Chromium
  // itself would.
  bool ModuleRegisteredByTheManager() {
    const bool registered = Eventually([&] {
      return JsonField(Exec({Bin("qxukey"), "--json", "browsers", "--status"}).out, "registered") == "true";
    });
    EXPECT_TRUE(registered) << Exec({Bin("qxukey"), "browsers", "--status"}).out;
    return registered && Exec({Tool("certutil"), "-N", "-d", "sql:" + Home() + "/.pki/nssdb", "--empty-password"}).exit == 0;
  }

  // The module in Firefox's profile, added with modutil as a customer adds it by hand.
  bool RegisterModuleByHand(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string db = "sql:" + dir;
    if (Exec({Tool("certutil"), "-N", "-d", db, "--empty-password"}).exit != 0) return false;
    Result add = Exec({Tool("modutil"), "-dbdir", db, "-add", "QXUKey", "-libfile", ModulePath(), "-force"}, "\n");
    EXPECT_EQ(add.exit, 0) << add.out;
    return add.exit == 0;
  }

  // Chromium asks the customer which certificate to send unless its AutoSelectCertificateForUrls
  // policy chooses; headless, nobody would answer. Firefox chooses by its own setting (login.js).
  // Chromium takes a policy from one file only when several set it, so every test writes the same
  // file with the same rule (any port of 127.0.0.1) and none removes it under another's feet.
  void ChooseCertificateForChromium() {
    const std::string dir = "/etc/chromium/policies/managed", file = dir + "/qxukey-browser-tests.json";
    nlohmann::json rule = {{"pattern", "https://127.0.0.1:*"},
                           {"filter", {{"ISSUER", {{"CN", "QXUKey Emulator Test CA"}}},
                                       {"SUBJECT", {{"CN", "Key k1 Signature"}}}}}};
    const std::string text = nlohmann::json{{"AutoSelectCertificateForUrls", {rule.dump()}}}.dump() + "\n";
    if (ReadFile(file) == text) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string part = file + "." + std::to_string(::getpid());
    std::ofstream(part) << text;
    std::filesystem::rename(part, file, ec);
    ASSERT_EQ(ReadFile(file), text) << "Chromium's policy folder " << dir << " cannot be written";
  }

  // One browser session that opens the pages in turn (a URL, or "reload").
  std::vector<Page> Browse(const std::vector<std::string>& pages, const std::string& screenshot = "") {
    std::vector<std::string> args = {Tool("node"), Script("login/login.js"), "--browser", GetParam(), "--profile",
                                     profile_, "--page-ms", kPageMs};
    if (!screenshot.empty()) args.insert(args.end(), {"--screenshot", screenshot});
    args.insert(args.end(), pages.begin(), pages.end());
    Result r = Exec(args, "", {}, kRunSeconds);
    std::vector<Page> out;
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("page")) continue;
      out.push_back(Page{j.value("ok", false), j.value("plain", false), j.value("subject", ""), j.value("error", "")});
    }
    EXPECT_EQ(out.size(), pages.size()) << r.out;
    return out;
  }

  // Where QXUKEY_SCREENSHOTS names a folder, the logged-in page's picture goes there.
  std::string ScreenshotPath() const {
    const char* dir = std::getenv("QXUKEY_SCREENSHOTS");
    return dir == nullptr ? "" : std::string(dir) + "/browser_login_" + GetParam() + ".png";
  }

  std::string profile_;
  int tlsPort_ = 0, httpPort_ = 0;
  std::unique_ptr<Program> site_;
};

const char kSubject[] = "O=QXUKey Emulator, CN=Key k1 Signature";

TEST_P(BrowserLogin, TheCustomerTypesThePinOnlyOnTheKeyAndThePageShowsTheKeysSubject) {
  KeypadHand hand("k1", {Act::kPin});
  std::vector<Page> pages = Browse({SiteUrl()}, ScreenshotPath());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].ok) << pages[0].error;
  EXPECT_EQ(pages[0].subject, kSubject);
  EXPECT_TRUE(Contains(SiteLog(), std::string("served / to subject ") + kSubject + " over TLSv1.2")) << SiteLog();
  // One PIN, on the keypad: no dialog of the browser was there to answer.
  EXPECT_EQ(hand.Answered(), 1);
}

TEST_P(BrowserLogin, AfterTheKeypadsCancelKeyTheCustomersNextTryLogsIn) {
  KeypadHand hand("k1", {Act::kCancel, Act::kPin});
  if (Chromium()) {
    // The page fails at once; loading it again asks the keypad again.
    std::vector<Page> pages = Browse({SiteUrl(), "reload"});
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_FALSE(pages[0].ok);
    EXPECT_TRUE(Contains(pages[0].error, "ERR_SSL_CLIENT_AUTH_SIGNATURE_FAILED")) << pages[0].error;
    EXPECT_EQ(pages[1].subject, kSubject) << pages[1].error;
  } else {
    // Firefox shows no failure of the signature: it keeps the connection until the site gives up on
    // the handshake, then tries again, and the keypad asks again.
    std::vector<Page> pages = Browse({SiteUrl()});
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].subject, kSubject) << pages[0].error;
    EXPECT_TRUE(Contains(SiteLog(), "refused a handshake: ERR_TLS_HANDSHAKE_TIMEOUT")) << SiteLog();
  }
  EXPECT_EQ(hand.Answered(), 2);
}

TEST_P(BrowserLogin, AKeyPulledAtTheKeypadFailsThePageAndTheBrowserGoesOn) {
  KeypadHand hand("k1", {Act::kUnplug});
  std::vector<Page> pages = Browse({SiteUrl(), PlainUrl()});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_FALSE(pages[0].ok);
  EXPECT_TRUE(pages[0].subject.empty());
  EXPECT_TRUE(pages[1].plain) << pages[1].error;
  EXPECT_EQ(hand.Answered(), 1);
  EXPECT_FALSE(Contains(SiteLog(), "served / to subject")) << SiteLog();
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserLogin, ::testing::Values("chromium", "firefox"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace qxtest
