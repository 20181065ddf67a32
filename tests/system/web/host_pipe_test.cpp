// qxukey-web alone, over its pipes as a browser drives it, with the emulated keys and the manager:
// the framing and its limits, malformed requests and pages of other sites (refused without touching
// the key), and every way a signature ends, each its own error, the key given back every time.
#include <gtest/gtest.h>

#include <signal.h>

#include "host_pipe.h"
#include "web_system.h"

namespace {

using namespace qxtest;

constexpr char kOrigin[] = "http://127.0.0.1:8443";
constexpr char kPin[] = "24681357";

Json Request(int id, const std::string& type, Json fields = Json::object()) {
  fields["id"] = id;
  fields["type"] = type;
  return fields;
}

Json SignOf(int id, const Json& certificate, const std::string& document, const std::string& algorithm) {
  return Request(id, "sign", Json{{"certificate", certificate}, {"document", document}, {"algorithm", algorithm}});
}

std::string Code(const Json& answer) {
  return answer.is_object() && answer.contains("error") ? answer["error"].value("code", "") : "";
}

// The certificate of key's container in a list answer.
Json CertificateOf(const Json& list, const std::string& key, const std::string& container) {
  if (!list.is_object() || !list.contains("keys")) return Json();
  for (const Json& k : list["keys"]) {
    if (k["key_id"] != KeyId(key)) continue;
    for (const Json& c : k["certificates"])
      if (c["container"] == container && c["key_spec"] == 2) return c;
  }
  return Json();
}

// Whether a program of another session may use the key: nobody holds it reserved.
bool Free(const SystemEnv& env, const std::string& key) {
  return Eventually([&] { return env.Q({"--key", KeyId(key), "pin-info"}).exit == 0; });
}

bool ScreenBlank(const std::string& key) { return Eventually([&] { return ScreenOf(key) == Rendered({}); }); }

class HostPipeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = StartSystem({{"k1", true}, {"k2", true}}).release();
    ASSERT_NE(env_, nullptr);
    WriteHostSettings(*env_, std::string(kOrigin) + "/bank/index.html");
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
    ::unsetenv("QXUKEY_CONFIG");
  }
  void SetUp() override { ASSERT_NE(env_, nullptr); }

  // The certificates of the keys, through a host as a page sees them.
  static Json List(HostPipe& host) {
    host.Ask(kOrigin, Request(1, "list"));
    return host.Next();
  }

  static SystemEnv* env_;
};

SystemEnv* HostPipeTest::env_ = nullptr;

TEST_F(HostPipeTest, MalformedRequestsAndOtherSitesAreRefusedWithoutTouchingTheKey) {
  const PageExample transfer = Transfer();
  HostPipe host;
  const Json list = List(host);
  const Json cert = CertificateOf(list, "k1", "QXUKEY-RSA");
  ASSERT_TRUE(cert.is_object()) << list.dump();
  const Json sign = SignOf(20, Json{{"sha1", cert["sha1"]}}, transfer.xml, "rsa-sha256");
  auto wrap = [](const Json& request, const std::string& origin = kOrigin) {
    return HostPipe::Frame(Json{{"origin", origin}, {"request", request}}.dump());
  };
  auto signWith = [&](const char* field, const Json& value) {
    Json s = sign;
    s[field] = value;
    return wrap(s);
  };

  struct Case {
    const char* what;
    std::string bytes;
    std::string code;
    Json id;
  };
  const std::vector<Case> cases = {
      {"not JSON", HostPipe::Frame("{\"origin\":"), "bad_request", nullptr},
      {"an empty message", HostPipe::Frame(""), "bad_request", nullptr},
      {"JSON that is not an object", HostPipe::Frame("[1,2,3]"), "bad_request", nullptr},
      {"text that is not UTF-8",
       HostPipe::Frame(std::string("{\"origin\":\"") + kOrigin + "\",\"request\":{\"id\":1,\"type\":\"h\xff\"}}"),
       "bad_request", nullptr},
      {"no request", HostPipe::Frame(Json{{"origin", kOrigin}}.dump()), "bad_request", nullptr},
      {"no id", wrap(Json{{"type", "hello"}}), "bad_request", nullptr},
      {"an id that is an object", wrap(Json{{"id", Json::object()}, {"type", "hello"}}), "bad_request", nullptr},
      {"an unknown type", wrap(Request(5, "erase")), "bad_request", 5},
      {"a sign without document", wrap(Request(6, "sign", Json{{"certificate", {{"sha1", cert["sha1"]}}}, {"algorithm", "rsa-sha256"}})),
       "bad_request", 6},
      {"a document longer than the key takes", signWith("document", std::string(2001, 'x')), "bad_request", 20},
      {"a malformed SHA-1", signWith("certificate", Json{{"sha1", "12ab"}}), "bad_request", 20},
      {"an unknown algorithm", signWith("algorithm", "rsa-md5"), "bad_request", 20},
      {"an RSA certificate for SM2", signWith("algorithm", "sm2-sm3"), "bad_request", 20},
      {"a key spec that is none", signWith("certificate", Json{{"key_id", KeyId("k1")}, {"container", "QXUKEY-RSA"}, {"key_spec", 3}}),
       "bad_request", 20},
      {"no origin", HostPipe::Frame(Json{{"request", Request(9, "hello")}}.dump()), "bad_request", 9},
      {"another port of the same host", wrap(sign, "http://127.0.0.1:8444"), "origin_not_allowed", 20},
      {"another site", wrap(sign, "https://bank.example.evil.example"), "origin_not_allowed", 20},
      {"another name of the same host", wrap(sign, "http://localhost:8443"), "origin_not_allowed", 20},
      {"the bank's address with its path", wrap(sign, std::string(kOrigin) + "/bank/index.html"), "origin_not_allowed", 20},
      {"the bank's origin in capitals", wrap(sign, "HTTP://127.0.0.1:8443"), "origin_not_allowed", 20},
      {"a list of another site", wrap(Request(21, "list"), "https://evil.example"), "origin_not_allowed", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host.SendRaw(c.bytes));
    const Json answer = host.Next();
    EXPECT_EQ(Code(answer), c.code) << answer.dump();
    EXPECT_EQ(answer.value("id", Json()), c.id) << answer.dump();
    EXPECT_FALSE(answer["error"].value("message", "").empty()) << answer.dump();
  }
  // Nothing was shown, and nobody holds the key.
  EXPECT_TRUE(ScreenBlank("k1"));
  EXPECT_TRUE(Free(*env_, "k1"));

  // A message over the limit is passed over unread, and the next one is read in step.
  const uint32_t over = (1u << 20) + 1;
  std::string header(4, '\0');
  std::memcpy(header.data(), &over, 4);
  ASSERT_TRUE(host.SendRaw(header + std::string(over, '{')));
  const Json refused = host.Next();
  EXPECT_EQ(Code(refused), "bad_request") << refused.dump();
  ASSERT_TRUE(host.Ask(kOrigin, Request(30, "hello")));
  const Json hello = host.Next();
  EXPECT_EQ(hello.value("id", 0), 30) << hello.dump();
  EXPECT_EQ(hello.value("manager", false), true) << hello.dump();
  EXPECT_EQ(hello.value("keys", 0), 2) << hello.dump();

  // A message cut by the end of the port ends the host without an answer.
  const uint32_t declared = 100;
  std::memcpy(header.data(), &declared, 4);
  ASSERT_TRUE(host.SendRaw(header + "{\"origin\""));
  host.CloseInput();
  EXPECT_TRUE(host.Ended());
}

TEST_F(HostPipeTest, EveryWayASignatureEndsIsItsOwnErrorAndTheKeyIsGivenBack) {
  const PageExample transfer = Transfer();
  ASSERT_FALSE(transfer.xml.empty());
  HostPipe page;
  const Json list = List(page);
  const Json rsa = CertificateOf(list, "k1", "QXUKEY-RSA"), sm2 = CertificateOf(list, "k1", "QXUKEY-SM2"),
             locked = CertificateOf(list, "k2", "QXUKEY-RSA");
  ASSERT_TRUE(rsa.is_object() && sm2.is_object() && locked.is_object()) << list.dump();
  EXPECT_EQ(rsa["algorithm"], "rsa-sha256");
  EXPECT_EQ(sm2["algorithm"], "sm2-sm3");
  const Json bySha1 = Json{{"sha1", rsa["sha1"]}};
  int id = 100;

  // The customer reads the transaction on the key, confirms, types the PIN: the signature of the
  // document's bytes, by the key's certificate.
  struct Good {
    const char* what;
    Json certificate;
    std::string container, algorithm;
  };
  for (const Good& g : {Good{"RSA by SHA-1", bySha1, "QXUKEY-RSA", "rsa-sha256"},
                        Good{"SM2 by key and container",
                             Json{{"key_id", KeyId("k1")}, {"container", "QXUKEY-SM2"}, {"key_spec", 2}}, "QXUKEY-SM2",
                             "sm2-sm3"}}) {
    SCOPED_TRACE(g.what);
    ASSERT_TRUE(page.Ask(kOrigin, SignOf(++id, g.certificate, transfer.xml, g.algorithm)));
    ASSERT_TRUE(KeyShows("k1", transfer)) << qxtest::Run({Bin("qxukey-emu"), "screen", "k1", "--text"}).out;
    ASSERT_TRUE(Press("k1", "confirm"));
    ASSERT_TRUE(TypePin("k1", kPin));
    const Json signed_ = page.Next();
    ASSERT_TRUE(signed_.value("ok", false)) << signed_.dump();
    EXPECT_EQ(signed_.value("id", 0), id);
    EXPECT_EQ(signed_["key_id"], KeyId("k1"));
    EXPECT_NE(ServerVerifies(*env_, EnrolledCertificate(*env_, "k1", g.container), g.algorithm, signed_["signature"],
                             transfer.xml)
                  .find("Verified OK"),
              std::string::npos);
    EXPECT_TRUE(Free(*env_, "k1"));
  }

  // One row per way it ends: what the customer (or the page, or the key) does, the error, and
  // whether the transaction reached the key's screen first.
  struct Row {
    const char* what;
    Json certificate;
    std::string document;
    std::function<void()> meanwhile;
    std::string code;
    bool shown;
  };
  const std::vector<Row> rows = {
      {"cancelled on the key", bySha1, transfer.xml, [] { ASSERT_TRUE(Press("k1", "cancel")); }, "cancelled_on_key", true},
      {"a wrong PIN", bySha1, transfer.xml,
       [] {
         ASSERT_TRUE(Press("k1", "confirm"));
         ASSERT_TRUE(TypePin("k1", "11112222"));
       },
       "pin_wrong", true},
      {"a document with nothing to show", bySha1, "<SignData><Fields><F name=\"\">x</F></Fields></SignData>", [] {},
       "bad_document", false},
      {"a certificate no key holds", Json{{"sha1", std::string(40, 'a')}}, transfer.xml, [] {}, "no_certificate", false},
      {"a key that is not plugged in", Json{{"key_id", KeyId("k9")}, {"container", "QXUKEY-RSA"}, {"key_spec", 2}},
       transfer.xml, [] {}, "no_key", false},
      {"the key pulled while the transaction is shown", bySha1, transfer.xml,
       [] { ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "unplug", "k1"}).exit, 0); }, "key_removed", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(page.Ask(kOrigin, SignOf(++id, row.certificate, row.document, "rsa-sha256")));
    if (row.shown) {
      ASSERT_TRUE(KeyShows("k1", transfer));
    }
    row.meanwhile();
    const Json answer = page.Next();
    EXPECT_EQ(answer.value("id", 0), id);
    EXPECT_EQ(Code(answer), row.code) << answer.dump();
    if (row.code == "pin_wrong") {
      EXPECT_EQ(answer["error"].value("tries_left", -1), 5) << answer.dump();
    }
    if (!row.shown) {
      EXPECT_TRUE(ScreenBlank("k1"));
    }
    if (row.code == "key_removed") {
      ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "plug", "k1"}).exit, 0);
      ASSERT_TRUE(Eventually([&] { return JsonField(env_->Q({"list"}).out, "count") == "2"; }));
    }
    EXPECT_TRUE(Free(*env_, "k1"));

    // The page signs again afterwards.
    ASSERT_TRUE(page.Ask(kOrigin, SignOf(++id, bySha1, transfer.xml, "rsa-sha256")));
    ASSERT_TRUE(KeyShows("k1", transfer));
    ASSERT_TRUE(Press("k1", "confirm"));
    ASSERT_TRUE(TypePin("k1", kPin));
    const Json again = page.Next();
    EXPECT_TRUE(again.value("ok", false)) << again.dump();
  }

  // The page cancels while the customer reads: the signature is answered cancelled at once, the
  // key's wait runs to the customer's button, nothing is signed and the key is given back.
  ASSERT_TRUE(page.Ask(kOrigin, SignOf(++id, bySha1, transfer.xml, "rsa-sha256")));
  const int cancelledSign = id;
  ASSERT_TRUE(KeyShows("k1", transfer));
  ASSERT_TRUE(page.Ask(kOrigin, Request(++id, "cancel")));
  const Json first = page.Next(), second = page.Next();
  EXPECT_EQ(first.value("id", 0), cancelledSign);
  EXPECT_EQ(Code(first), "cancelled") << first.dump();
  EXPECT_EQ(second.value("id", 0), id);
  EXPECT_EQ(second.value("cancelled", false), true) << second.dump();
  ASSERT_TRUE(page.Ask(kOrigin, SignOf(++id, bySha1, transfer.xml, "rsa-sha256")));
  EXPECT_EQ(Code(page.Next()), "key_busy");
  ASSERT_TRUE(Press("k1", "confirm"));
  EXPECT_TRUE(ScreenBlank("k1"));
  EXPECT_TRUE(Free(*env_, "k1"));
  EXPECT_NE(Waiting("k1"), "keypad-verify");
  ASSERT_TRUE(page.Ask(kOrigin, Request(++id, "cancel")));
  EXPECT_EQ(page.Next().value("cancelled", true), false);

  // Two pages at once: the second is told the key is busy, and its list shows the key busy.
  {
    HostPipe other;
    ASSERT_TRUE(page.Ask(kOrigin, SignOf(++id, bySha1, transfer.xml, "rsa-sha256")));
    ASSERT_TRUE(KeyShows("k1", transfer));
    ASSERT_TRUE(other.Ask(kOrigin, SignOf(1, bySha1, "<SignData><TradeType name=\"X\"/></SignData>", "rsa-sha256")));
    EXPECT_EQ(Code(other.Next()), "key_busy");
    const Json otherList = List(other);
    ASSERT_TRUE(otherList.value("ok", false)) << otherList.dump();
    for (const Json& k : otherList["keys"]) EXPECT_EQ(k["busy"], k["key_id"] == KeyId("k1")) << k.dump();
    EXPECT_TRUE(KeyShows("k1", transfer));
    ASSERT_TRUE(Press("k1", "cancel"));
    EXPECT_EQ(Code(page.Next()), "cancelled_on_key");
  }

  // A locked PIN: the key's last try goes wrong on its keypad, then every signature is refused.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(env_->Q({"--key", KeyId("k2"), "--pin-stdin", "verify-pin"}, "11112222\n").exit, 1);
  const Json byK2 = Json{{"sha1", locked["sha1"]}};
  ASSERT_TRUE(page.Ask(kOrigin, SignOf(++id, byK2, transfer.xml, "rsa-sha256")));
  ASSERT_TRUE(KeyShows("k2", transfer));
  ASSERT_TRUE(Press("k2", "confirm"));
  ASSERT_TRUE(TypePin("k2", "11112222"));
  Json answer = page.Next();
  EXPECT_EQ(Code(answer), "pin_locked") << answer.dump();
  EXPECT_EQ(answer["error"].value("tries_left", -1), 0) << answer.dump();
  ASSERT_TRUE(page.Ask(kOrigin, SignOf(++id, byK2, transfer.xml, "rsa-sha256")));
  ASSERT_TRUE(KeyShows("k2", transfer));
  ASSERT_TRUE(Press("k2", "confirm"));
  answer = page.Next();
  EXPECT_EQ(Code(answer), "pin_locked") << answer.dump();
  EXPECT_EQ(answer["error"].value("tries_left", -1), 0) << answer.dump();
  EXPECT_TRUE(Free(*env_, "k2"));
}

TEST_F(HostPipeTest, ThePortClosedOrTheHostStoppedWhileTheCustomerReadsGivesTheKeyBack) {
  const PageExample transfer = Transfer();
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "the port closed");
    HostPipe page;
    const Json cert = CertificateOf(List(page), "k1", "QXUKEY-RSA");
    ASSERT_TRUE(page.Ask(kOrigin, SignOf(1, Json{{"sha1", cert["sha1"]}}, transfer.xml, "rsa-sha256")));
    ASSERT_TRUE(KeyShows("k1", transfer));
    if (signal) {
      ::kill(page.pid(), SIGTERM);
    } else {
      page.CloseInput();
    }
    EXPECT_TRUE(page.Ended());
    // Given back while the key still shows the transaction; the customer's button then finds nobody.
    EXPECT_TRUE(Free(*env_, "k1"));
    ASSERT_TRUE(Press("k1", "confirm"));
    EXPECT_TRUE(ScreenBlank("k1"));
    EXPECT_NE(Waiting("k1"), "keypad-verify");
  }
}

TEST(HostWithoutManager, SaysSoAndTouchesNothing) {
  SystemEnv env;
  WriteHostSettings(env, kOrigin);
  HostPipe page;
  ASSERT_TRUE(page.Ask(kOrigin, Request(1, "hello")));
  const Json hello = page.Next();
  EXPECT_EQ(hello.value("ok", false), true) << hello.dump();
  EXPECT_EQ(hello.value("manager", true), false) << hello.dump();
  EXPECT_EQ(hello.value("keys", -1), 0) << hello.dump();
  ASSERT_TRUE(page.Ask(kOrigin, Request(2, "list")));
  EXPECT_EQ(Code(page.Next()), "no_manager");
  ASSERT_TRUE(page.Ask(kOrigin, SignOf(3, Json{{"sha1", std::string(40, '0')}}, Transfer().xml, "rsa-sha256")));
  EXPECT_EQ(Code(page.Next()), "no_manager");
  ::unsetenv("QXUKEY_CONFIG");
}

TEST(HostNobodyAtTheKey, TheTransactionTimesOutAndTheKeyIsGivenBack) {
  std::unique_ptr<SystemEnv> env = StartSystem({{"k1", true}});
  ASSERT_NE(env, nullptr);
  WriteHostSettings(*env, kOrigin);
  const PageExample transfer = Transfer();
  HostPipe page;
  ASSERT_TRUE(page.Ask(kOrigin, Request(1, "list")));
  const Json cert = CertificateOf(page.Next(), "k1", "QXUKEY-RSA");
  ASSERT_TRUE(page.Ask(kOrigin, SignOf(2, Json{{"sha1", cert["sha1"]}}, transfer.xml, "rsa-sha256")));
  ASSERT_TRUE(KeyShows("k1", transfer));
  const Json answer = page.Next();
  EXPECT_EQ(Code(answer), "key_timeout") << answer.dump();
  EXPECT_TRUE(ScreenBlank("k1"));
  EXPECT_TRUE(Free(*env, "k1"));
  ::unsetenv("QXUKEY_CONFIG");
}

}  // namespace
