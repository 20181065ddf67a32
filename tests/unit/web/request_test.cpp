// The pages' requests as the extension hands them over: what is taken, and every way a message is
// refused, with the page's id kept wherever it could be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/request.h"
#include "web/requester.h"

namespace {

using namespace qx::web;
using Json = nlohmann::ordered_json;

constexpr char kOrigin[] = "https://bank.example";
const std::string kSha1 = "0123456789abcdef0123456789ABCDEF01234567";

std::string Message(const Json& request, const Json& origin = kOrigin) {
  Json m = Json::object();
  if (!origin.is_null()) m["origin"] = origin;
  m["request"] = request;
  return m.dump();
}

Json Sign(Json changes = Json::object()) {
  Json s = {{"id", 7},
            {"type", "sign"},
            {"certificate", {{"sha1", kSha1}}},
            {"document", "<SignData/>"},
            {"algorithm", "rsa-sha256"}};
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (it.value().is_null()) {
      s.erase(it.key());
    } else {
      s[it.key()] = it.value();
    }
  }
  return s;
}

TEST(WebRequest, EachTypeIsTakenWithItsFieldsAndTheBrowsersOrigin) {
  WebRequest r;
  WebError fault;
  ASSERT_TRUE(ParseRequest(Message(Json{{"id", "a-1"}, {"type", "hello"}}), r, fault));
  EXPECT_EQ(r.type, RequestType::kHello);
  EXPECT_EQ(r.id, "a-1");
  EXPECT_EQ(r.origin, kOrigin);
  ASSERT_TRUE(ParseRequest(Message(Json{{"id", 2}, {"type", "list"}}), r, fault));
  EXPECT_EQ(r.type, RequestType::kList);
  ASSERT_TRUE(ParseRequest(Message(Json{{"id", 3}, {"type", "cancel"}}), r, fault));
  EXPECT_EQ(r.type, RequestType::kCancel);

  // A page's own "origin" inside its request is no origin.
  ASSERT_TRUE(ParseRequest(Message(Sign({{"origin", "https://evil.example"}, {"sha1", "x"}})), r, fault));
  EXPECT_EQ(r.origin, kOrigin);
  EXPECT_EQ(r.type, RequestType::kSign);
  EXPECT_TRUE(r.certificate.bySha1);
  EXPECT_EQ(r.certificate.sha1, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(r.document, "<SignData/>");
  EXPECT_EQ(r.algorithm, SignAlgorithm::kRsaSha256);

  ASSERT_TRUE(ParseRequest(Message(Sign({{"certificate", {{"sha1", "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67"}}}})),
                           r, fault));
  EXPECT_EQ(r.certificate.sha1, "0123456789abcdef0123456789abcdef01234567");

  const std::string document = "<SignData><TradeType name=\"转账\"/></SignData>";
  ASSERT_TRUE(ParseRequest(
      Message(Sign({{"certificate", {{"key_id", "hid\\vid_0925&pid_1234\\emu&k1"}, {"container", "容器"}, {"key_spec", 1}}},
                    {"document", document},
                    {"algorithm", "sm2-sm3"}})),
      r, fault));
  EXPECT_FALSE(r.certificate.bySha1);
  EXPECT_EQ(r.certificate.keyId, "hid\\vid_0925&pid_1234\\emu&k1");
  EXPECT_EQ(r.certificate.container, "容器");
  EXPECT_EQ(r.certificate.keySpec, 1u);
  EXPECT_EQ(r.document, document);
  EXPECT_EQ(r.algorithm, SignAlgorithm::kSm2Sm3);

  // The longest document the key takes.
  ASSERT_TRUE(ParseRequest(Message(Sign({{"document", std::string(kMaxDocumentBytes, 'x')}})), r, fault));
}

TEST(WebRequest, MalformedMessagesAreRefusedWithTheIdWhenItWasRead) {
  struct Case {
    const char* what;
    std::string body;
    Json id;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"origin\":", nullptr},
      {"empty", "", nullptr},
      {"an array", "[]", nullptr},
      {"not UTF-8", std::string("{\"origin\":\"") + kOrigin + "\",\"request\":{\"id\":1,\"type\":\"\xC0\xAF\"}}", nullptr},
      {"no request", Json{{"origin", kOrigin}}.dump(), nullptr},
      {"a request that is a string", Json{{"origin", kOrigin}, {"request", "hello"}}.dump(), nullptr},
      {"no id", Message(Json{{"type", "hello"}}), nullptr},
      {"an id of a float", Message(Json{{"id", 1.5}, {"type", "hello"}}), nullptr},
      {"an id too long", Message(Json{{"id", std::string(kMaxIdChars + 1, 'i')}, {"type", "hello"}}), nullptr},
      {"no origin", Message(Json{{"id", 4}, {"type", "hello"}}, nullptr), 4},
      {"an origin that is a number", Message(Json{{"id", 4}, {"type", "hello"}}, 443), 4},
      {"no type", Message(Json{{"id", 5}}), 5},
      {"an unknown type", Message(Json{{"id", 5}, {"type", "erase"}}), 5},
      {"no certificate", Message(Sign({{"certificate", nullptr}})), 7},
      {"a certificate of neither form", Message(Sign({{"certificate", {{"serial", "1"}}}})), 7},
      {"a SHA-1 too short", Message(Sign({{"certificate", {{"sha1", "abcd"}}}})), 7},
      {"a SHA-1 not hexadecimal", Message(Sign({{"certificate", {{"sha1", std::string(40, 'g')}}}})), 7},
      {"a key spec of 3", Message(Sign({{"certificate", {{"key_id", "k"}, {"container", "c"}, {"key_spec", 3}}}})), 7},
      {"a key spec as text", Message(Sign({{"certificate", {{"key_id", "k"}, {"container", "c"}, {"key_spec", "2"}}}})), 7},
      {"an empty container", Message(Sign({{"certificate", {{"key_id", "k"}, {"container", ""}, {"key_spec", 2}}}})), 7},
      {"no document", Message(Sign({{"document", nullptr}})), 7},
      {"an empty document", Message(Sign({{"document", ""}})), 7},
      {"a document longer than the key takes", Message(Sign({{"document", std::string(kMaxDocumentBytes + 1, 'x')}})), 7},
      {"a document that is not text", Message(Sign({{"document", Json::array({1, 2})}})), 7},
      {"no algorithm", Message(Sign({{"algorithm", nullptr}})), 7},
      {"an unknown algorithm", Message(Sign({{"algorithm", "rsa-sha1"}})), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebRequest r;
    WebError fault;
    EXPECT_FALSE(ParseRequest(c.body, r, fault));
    EXPECT_EQ(fault.code, ErrorCode::kBadRequest);
    EXPECT_FALSE(fault.detail.empty());
    EXPECT_EQ(r.id, c.id);
  }
}

TEST(WebRequester, TheBrowserIsToldByTheArgumentsItStartsTheHostWith) {
  EXPECT_EQ(BrowserOfArguments({"chrome-extension://dndcecdddldclgchpklnhaklchogfkhb/"}), "Chromium");
  EXPECT_EQ(BrowserOfArguments({"/usr/lib/mozilla/native-messaging-hosts/com.qxukey.web.json",
                                "qxukey-web@qxukey.example.com"}),
            "Firefox");
  EXPECT_EQ(BrowserOfArguments({}), "");
  EXPECT_EQ(BrowserOfArguments({"something"}), "");
  EXPECT_EQ(RequesterNote("https://bank.example", "Firefox"), "https://bank.example in Firefox");
  EXPECT_EQ(RequesterNote("https://bank.example", ""), "https://bank.example");
}

}  // namespace
