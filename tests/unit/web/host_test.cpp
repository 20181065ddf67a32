// The host between the browser's port and the manager: pages of other sites never reach the manager,
// a cancel is read and answered while the customer is at the key, a closed port gives the key back at
// once, and every answer carries its request's id and stays within what a browser takes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "records/record_layout.h"
#include "scripted_manager.h"
#include "web/certificate.h"
#include "web/framing.h"
#include "web/host.h"

namespace {

using namespace qx::web;
using Json = nlohmann::ordered_json;
using qxtest::Scripted;
using qxtest::ScriptedManager;
namespace rec = qx::rec;

constexpr char kBank[] = "https://bank.example";
const std::string kDocument = "<SignData><TradeType name=\"转账汇款\"/></SignData>";

// The browser's side of the port: the answers as they come.
class Port {
 public:
  WriteFn Writer() {
    return [this](const std::string& frame) {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_GE(frame.size(), kFrameHeader);
      EXPECT_EQ(DeclaredLength(reinterpret_cast<const uint8_t*>(frame.data())), frame.size() - kFrameHeader);
      answers_.push_back(Json::parse(frame.substr(kFrameHeader), nullptr, false));
      frames_.push_back(frame.size());
      came_.notify_all();
      return true;
    };
  }
  // The n-th answer (from 0), once it came.
  Json At(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Bounded only against a broken host: each answer comes at once.
    came_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_.size() > n; });
    return answers_.size() > n ? answers_[n] : Json();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_.size();
  }
  size_t LargestFrame() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t m = 0;
    for (size_t f : frames_) m = std::max(m, f);
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable came_;
  std::vector<Json> answers_;
  std::vector<size_t> frames_;
};

std::string Message(const Json& request, const std::string& origin = kBank) {
  return Json{{"origin", origin}, {"request", request}}.dump();
}

std::string Code(const Json& answer) { return answer.contains("error") ? answer["error"].value("code", "") : ""; }

class WebHost : public ::testing::Test {
 protected:
  WebHost() : host_(OriginRules{{kBank}, false}, manager_.Lines(), port_.Writer()) {}
  Json SignOf(const Json& id) {
    CertificateFacts facts;
    EXPECT_TRUE(ReadCertificateFacts(manager_.keys()[0].containers[0].signature->certificate, facts));
    return Json{{"id", id},
                {"type", "sign"},
                {"certificate", {{"sha1", facts.sha1}}},
                {"document", kDocument},
                {"algorithm", "rsa-sha256"}};
  }

  ScriptedManager manager_;
  Port port_;
  Host host_;
};

TEST_F(WebHost, PagesOfOtherSitesAreRefusedAndNothingReachesTheManager) {
  const std::vector<Json> requests = {Json{{"id", 1}, {"type", "hello"}}, Json{{"id", 2}, {"type", "list"}},
                                      SignOf(3), Json{{"id", 4}, {"type", "cancel"}}};
  for (const std::string origin : {"https://evil.example", "http://bank.example", "https://bank.example:444", ""}) {
    for (const Json& r : requests) host_.OnMessage(Message(r, origin));
  }
  for (size_t i = 0; i < 16; ++i) {
    const Json a = port_.At(i);
    EXPECT_EQ(Code(a), "origin_not_allowed") << a.dump();
    EXPECT_EQ(a["id"], requests[i % 4]["id"]);
    EXPECT_EQ(a["type"], requests[i % 4]["type"]);
  }
  host_.Join();
  EXPECT_TRUE(manager_.Codes().empty());
}

TEST_F(WebHost, ACancelIsAnsweredWhileTheCustomerReadsAndNothingIsSigned) {
  manager_.CloseGate(rec::kShowTransaction);
  host_.OnMessage(Message(SignOf("s1")));
  ASSERT_TRUE(manager_.WaitAtGate(rec::kShowTransaction));
  // The page's other requests are read and answered meanwhile.
  host_.OnMessage(Message(Json{{"id", "l"}, {"type", "list"}}));
  EXPECT_EQ(port_.At(0)["id"], "l");
  EXPECT_EQ(port_.At(0)["ok"], true);
  host_.OnMessage(Message(SignOf("s2")));
  EXPECT_EQ(port_.At(1)["id"], "s2");
  EXPECT_EQ(Code(port_.At(1)), "key_busy");
  host_.OnMessage(Message(Json{{"id", "c"}, {"type", "cancel"}}));
  EXPECT_EQ(port_.At(2)["id"], "s1");
  EXPECT_EQ(Code(port_.At(2)), "cancelled");
  EXPECT_EQ(port_.At(3)["id"], "c");
  EXPECT_EQ(port_.At(3)["cancelled"], true);

  // The customer confirms the transaction still shown: no PIN is asked, nothing signed, the key given
  // back, and the cancelled signature is not answered twice.
  manager_.OpenGate(rec::kShowTransaction);
  host_.Join();
  EXPECT_EQ(manager_.Count(rec::kVerifyPin), 0);
  EXPECT_EQ(manager_.Count(rec::kRsaSign), 0);
  EXPECT_EQ(manager_.Count(rec::kReleaseKey), 1);
  EXPECT_EQ(port_.Count(), 4u);
}

TEST_F(WebHost, ACancelWithNothingRunningSaysSoAndTheNextSignatureIsMade) {
  host_.OnMessage(Message(Json{{"id", 1}, {"type", "cancel"}}));
  EXPECT_EQ(port_.At(0)["cancelled"], false);
  host_.OnMessage(Message(SignOf(2)));
  const Json signed_ = port_.At(1);
  EXPECT_EQ(signed_["id"], 2);
  EXPECT_EQ(signed_["ok"], true) << signed_.dump();
  EXPECT_EQ(signed_["algorithm"], "rsa-sha256");
  host_.OnMessage(Message(SignOf(3)));
  EXPECT_EQ(port_.At(2)["ok"], true);
}

TEST_F(WebHost, AClosedPortGivesTheKeyBackAtOnceAndNothingMoreIsSent) {
  manager_.CloseGate(rec::kShowTransaction);
  host_.OnMessage(Message(SignOf(1)));
  ASSERT_TRUE(manager_.WaitAtGate(rec::kShowTransaction));
  host_.Close();
  // Given back while the transaction is still at the key.
  EXPECT_EQ(manager_.Count(rec::kReleaseKey), 1);
  manager_.OpenGate(rec::kShowTransaction);
  host_.Join();
  EXPECT_EQ(manager_.Count(rec::kReleaseKey), 1);
  EXPECT_EQ(manager_.Count(rec::kVerifyPin), 0);
  EXPECT_EQ(port_.Count(), 0u);
}

TEST_F(WebHost, ErrorsCarryTheIdTheCodeTheSentenceAndWhatTheKeySaid) {
  manager_.Inject(rec::kVerifyPin, Scripted{Scripted::Kind::kStatus, qx::kScardInvalidChv, 3});
  host_.OnMessage(Message(SignOf("pay-17")));
  const Json a = port_.At(0);
  EXPECT_EQ(a["id"], "pay-17");
  EXPECT_EQ(a["type"], "sign");
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["error"]["code"], "pin_wrong");
  EXPECT_EQ(a["error"]["tries_left"], 3);
  EXPECT_EQ(a["error"]["status"], "0x8010002A");
  EXPECT_NE(a["error"]["message"].get<std::string>().find("3 tries are left"), std::string::npos) << a.dump();

  host_.OnTooLarge(5u << 20);
  const Json tooLarge = port_.At(1);
  EXPECT_TRUE(tooLarge["id"].is_null());
  EXPECT_EQ(Code(tooLarge), "bad_request");
  host_.OnMessage("{\"request\":");
  EXPECT_EQ(Code(port_.At(2)), "bad_request");

  manager_.running = false;
  host_.OnMessage(Message(Json{{"id", 9}, {"type", "hello"}}));
  const Json hello = port_.At(3);
  EXPECT_EQ(hello["ok"], true);
  EXPECT_EQ(hello["manager"], false);
  EXPECT_EQ(hello["keys"], 0);
}

TEST_F(WebHost, AListTooLargeForTheBrowserIsAnsweredWithAnErrorInstead) {
  // Sixteen keys of 64 containers with two certificates each: about 2 MB of certificates.
  auto pair = ScriptedManager::RsaPair("many");
  qxtest::ScriptedKey key;
  for (int c = 0; c < 64; ++c) key.containers.push_back({"C" + std::to_string(c), pair, pair});
  manager_.keys().clear();
  for (int k = 0; k < 16; ++k) {
    key.keyId = "hid\\vid_0925&pid_1234\\emu&m" + std::to_string(k);
    manager_.keys().push_back(key);
  }
  host_.OnMessage(Message(Json{{"id", 1}, {"type", "list"}}));
  const Json a = port_.At(0);
  EXPECT_EQ(a["id"], 1);
  EXPECT_EQ(Code(a), "key_error") << a.dump().substr(0, 200);
  EXPECT_LE(port_.LargestFrame(), kFrameHeader + kMaxAnswerBytes);
}

}  // namespace
