// The bank's page in Debian's Chromium and Firefox ESR, headless, with the QXUKey extension loaded
// unpacked and the build's qxukey-web as its native messaging host: the page lists the key's
// certificates and signs a transfer that the customer reads on the key's screen, confirms there and
// authorises with the PIN on the key's keypad; the bank's server checks the signature with openssl.
#include <gtest/gtest.h>

#include "../web_system.h"
#include "browser_driver.h"

namespace {

using namespace qxtest;

constexpr char kPin[] = "24681357";

std::string Code(const Json& result) {
  return result.is_object() && result.contains("error") ? result["error"].value("code", "") : "";
}

class BrowserSigning : public ::testing::Test {
 protected:
  explicit BrowserSigning(const char* browser) : browserName_(browser) {}

  // Two keys, so that the manager stays while one is pulled: k1 with certificates, k2 without.
  void SetUp() override {
    env_ = StartSystem({{"k1", true}, {"k2", false}});
    ASSERT_NE(env_, nullptr);
    const std::string home = env_->Path("home");
    ASSERT_TRUE(InstallHostManifests(home));
    // The browser hands its environment to the hosts it starts, which read the settings when they
    // start: the page's origin, known once the test's site serves, is the bank's; the other's is not.
    WriteHostSettings(*env_, "");
    browser_ = std::make_unique<BrowserDriver>(browserName_, home, env_->Path("browser.log"));
    ASSERT_TRUE(browser_->ready()) << browser_->fault() << ReadFile(env_->Path("browser.log"));
    WriteHostSettings(*env_, browser_->allowed() + "/online-banking/");
    ASSERT_TRUE(browser_->Open("bank")) << ReadFile(env_->Path("browser.log"));
    const Json list = Await("bank", browser_->Call("bank", "list"));
    ASSERT_TRUE(list.contains("value")) << list.dump();
    for (const Json& key : list["value"]["keys"])
      for (const Json& c : key["certificates"])
        if (c["container"] == "QXUKEY-RSA" && c["key_spec"] == 2) rsa_ = c;
    ASSERT_TRUE(rsa_.is_object()) << list.dump();
    enrolled_ = EnrolledCertificate(*env_, "k1", "QXUKEY-RSA");
    ASSERT_FALSE(enrolled_.empty());
  }
  void TearDown() override {
    browser_.reset();
    env_.reset();
    ::unsetenv("QXUKEY_CONFIG");
  }

  Json Await(const std::string& tab, int call) { return call == 0 ? Json() : browser_->Result(tab, call); }

  Json SignArgs(const std::string& document, const Json& certificate = Json()) {
    return Json{{"certificate", certificate.is_null() ? Json{{"sha1", rsa_["sha1"]}} : certificate},
                {"document", document},
                {"algorithm", "rsa-sha256"}};
  }

  // The customer confirms on the key and types the PIN; the signature the page got.
  Json SignedByTheCustomer(const std::string& tab, const PageExample& e) {
    const int call = browser_->Call(tab, "sign", SignArgs(e.xml));
    EXPECT_TRUE(KeyShows("k1", e)) << qxtest::Run({Bin("qxukey-emu"), "screen", "k1", "--text"}).out;
    EXPECT_TRUE(Press("k1", "confirm"));
    EXPECT_TRUE(TypePin("k1", kPin));
    return Await(tab, call);
  }

  void ListsTheCertificatesAndGetsTheSignatureOfWhatTheKeyShowed();
  void EachFailureIsItsOwnErrorAndThePageSignsAgainAfterwards();
  void TwoTabsSigningAtOnceNeverGetTheOtherTabsDocumentSigned();

  const char* browserName_;
  std::unique_ptr<SystemEnv> env_;
  std::unique_ptr<BrowserDriver> browser_;
  Json rsa_;
  std::string enrolled_;
};

void BrowserSigning::ListsTheCertificatesAndGetsTheSignatureOfWhatTheKeyShowed() {
  const PageExample transfer = Transfer();
  const Json list = Await("bank", browser_->Call("bank", "list"));
  size_t certificates = 0;
  for (const Json& key : list["value"]["keys"]) {
    if (key["key_id"] != KeyId("k1")) continue;
    for (const Json& c : key["certificates"]) {
      ++certificates;
      EXPECT_NE(c["subject"].get<std::string>().find("CN=Key k1 "), std::string::npos) << c.dump();
      EXPECT_FALSE(c["certificate"].get<std::string>().empty());
    }
  }
  EXPECT_EQ(certificates, 3u) << list.dump();

  const Json signed_ = SignedByTheCustomer("bank", transfer);
  ASSERT_TRUE(signed_.contains("value")) << signed_.dump();
  EXPECT_EQ(signed_["value"]["sha1"], rsa_["sha1"]);
  EXPECT_NE(ServerVerifies(*env_, enrolled_, "rsa-sha256", signed_["value"]["signature"], transfer.xml)
                .find("Verified OK"),
            std::string::npos);

  // A page of another origin is refused, and the key's screen never changes.
  ASSERT_TRUE(browser_->Open("other", "other"));
  const Pixels before = ScreenOf("k1");
  for (const char* method : {"hello", "list", "sign"}) {
    SCOPED_TRACE(method);
    const Json refused = Await("other", browser_->Call("other", method, SignArgs(transfer.xml)));
    EXPECT_EQ(Code(refused), "origin_not_allowed") << refused.dump();
  }
  EXPECT_EQ(ScreenOf("k1"), before);
  EXPECT_NE(Waiting("k1"), "keypad-verify");
}

void BrowserSigning::EachFailureIsItsOwnErrorAndThePageSignsAgainAfterwards() {
  const PageExample transfer = Transfer();
  struct Row {
    const char* what;
    std::function<void()> customer;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"cancelled on the key", [] { ASSERT_TRUE(Press("k1", "cancel")); }, "cancelled_on_key"},
      {"a wrong PIN",
       [] {
         ASSERT_TRUE(Press("k1", "confirm"));
         ASSERT_TRUE(TypePin("k1", "11112222"));
       },
       "pin_wrong"},
      {"the key pulled while the transaction is shown",
       [] { ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "unplug", "k1"}).exit, 0); }, "key_removed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int call = browser_->Call("bank", "sign", SignArgs(transfer.xml));
    ASSERT_TRUE(KeyShows("k1", transfer));
    row.customer();
    const Json failed = Await("bank", call);
    EXPECT_EQ(Code(failed), row.code) << failed.dump();
    if (row.code == "pin_wrong") {
      EXPECT_EQ(failed["error"].value("triesLeft", -1), 5) << failed.dump();
    }
    if (row.code == "key_removed") {
      ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "plug", "k1"}).exit, 0);
      ASSERT_TRUE(Eventually([&] { return JsonField(env_->Q({"list"}).out, "count") == "2"; }));
    }
    const Json again = SignedByTheCustomer("bank", transfer);
    EXPECT_TRUE(again.contains("value")) << again.dump();
  }

  // The page cancels while the customer reads: its promise is rejected at once; the key's own wait
  // ends with the customer's button, and then the page signs again.
  const int call = browser_->Call("bank", "sign", SignArgs(transfer.xml));
  ASSERT_TRUE(KeyShows("k1", transfer));
  const Json cancelled = Await("bank", browser_->Call("bank", "cancel"));
  EXPECT_EQ(cancelled.value("value", false), true) << cancelled.dump();
  EXPECT_EQ(Code(Await("bank", call)), "cancelled");
  ASSERT_TRUE(Press("k1", "confirm"));
  ASSERT_TRUE(Eventually([&] { return env_->Q({"--key", KeyId("k1"), "pin-info"}).exit == 0; }));
  const Json again = SignedByTheCustomer("bank", transfer);
  EXPECT_TRUE(again.contains("value")) << again.dump();
}

void BrowserSigning::TwoTabsSigningAtOnceNeverGetTheOtherTabsDocumentSigned() {
  PageExample payment;
  payment.xml = "<SignData><TradeType name=\"缴费\"/><Fields><F name=\"商户：\">A&amp;B 超市</F></Fields></SignData>";
  payment.lines = {"缴费", "商户：A&B 超市"};
  const PageExample transfer = Transfer();
  struct Tab {
    std::string name;
    const PageExample* document;
    int call = 0;
  };
  std::vector<Tab> tabs = {{"bank", &transfer}, {"second", &payment}};
  ASSERT_TRUE(browser_->Open("second"));
  for (Tab& t : tabs) t.call = browser_->Call(t.name, "sign", SignArgs(t.document->xml));

  // Whichever reached the key first is shown; the customer confirms what the key shows.
  Pixels shown;
  ASSERT_TRUE(Eventually([&] {
    shown = ScreenOf("k1");
    return shown == Rendered(transfer.lines) || shown == Rendered(payment.lines);
  }));
  const size_t first = shown == Rendered(transfer.lines) ? 0 : 1;
  const Tab& one = tabs[first];
  const Tab& other = tabs[1 - first];
  ASSERT_TRUE(Press("k1", "confirm"));
  ASSERT_TRUE(TypePin("k1", kPin));
  const Json signedOne = Await(one.name, one.call);
  ASSERT_TRUE(signedOne.contains("value")) << signedOne.dump();
  const std::string sig = signedOne["value"]["signature"];
  EXPECT_NE(ServerVerifies(*env_, enrolled_, "rsa-sha256", sig, one.document->xml).find("Verified OK"),
            std::string::npos);
  EXPECT_EQ(ServerVerifies(*env_, enrolled_, "rsa-sha256", sig, other.document->xml).find("Verified OK"),
            std::string::npos);

  // The other tab was told the key was busy, or waited for it and its own document is shown now.
  Json otherResult;
  bool otherShown = false;
  ASSERT_TRUE(Eventually([&] {
    otherResult = browser_->Result(other.name, other.call, 200);
    if (!otherResult.contains("fault")) return true;
    otherShown = ScreenOf("k1") == Rendered(other.document->lines);
    return otherShown;
  }));
  int call = other.call;
  if (!otherShown) {
    EXPECT_EQ(Code(otherResult), "key_busy") << otherResult.dump();
    call = browser_->Call(other.name, "sign", SignArgs(other.document->xml));
    ASSERT_TRUE(KeyShows("k1", *other.document));
  }
  ASSERT_TRUE(Press("k1", "confirm"));
  ASSERT_TRUE(TypePin("k1", kPin));
  const Json signedOther = Await(other.name, call);
  ASSERT_TRUE(signedOther.contains("value")) << signedOther.dump();
  const std::string otherSig = signedOther["value"]["signature"];
  EXPECT_NE(ServerVerifies(*env_, enrolled_, "rsa-sha256", otherSig, other.document->xml).find("Verified OK"),
            std::string::npos);
  EXPECT_EQ(ServerVerifies(*env_, enrolled_, "rsa-sha256", otherSig, one.document->xml).find("Verified OK"),
            std::string::npos);
}

class ChromiumSigning : public BrowserSigning {
 protected:
  ChromiumSigning() : BrowserSigning("chromium") {}
};
class FirefoxSigning : public BrowserSigning {
 protected:
  FirefoxSigning() : BrowserSigning("firefox") {}
};

TEST_F(ChromiumSigning, PageListsTheCertificatesAndGetsTheSignatureOfWhatTheKeyShowed) {
  ListsTheCertificatesAndGetsTheSignatureOfWhatTheKeyShowed();
}
TEST_F(ChromiumSigning, EachFailureIsItsOwnErrorAndThePageSignsAgainAfterwards) {
  EachFailureIsItsOwnErrorAndThePageSignsAgainAfterwards();
}
TEST_F(ChromiumSigning, TwoTabsSigningAtOnceNeverGetTheOtherTabsDocumentSigned) {
  TwoTabsSigningAtOnceNeverGetTheOtherTabsDocumentSigned();
}
TEST_F(FirefoxSigning, PageListsTheCertificatesAndGetsTheSignatureOfWhatTheKeyShowed) {
  ListsTheCertificatesAndGetsTheSignatureOfWhatTheKeyShowed();
}
TEST_F(FirefoxSigning, EachFailureIsItsOwnErrorAndThePageSignsAgainAfterwards) {
  EachFailureIsItsOwnErrorAndThePageSignsAgainAfterwards();
}
TEST_F(FirefoxSigning, TwoTabsSigningAtOnceNeverGetTheOtherTabsDocumentSigned) {
  TwoTabsSigningAtOnceNeverGetTheOtherTabsDocumentSigned();
}

}  // namespace
