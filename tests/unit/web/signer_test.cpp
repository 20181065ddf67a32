// A signature's way through the manager's requests: the key reserved only once the document is known
// to show something and the certificate found, the transaction shown with the document's own bytes,
// the PIN asked only after the customer confirmed, the document's bytes signed, and the key given back
// on every way out; each failure its own error.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "records/record_layout.h"
#include "scripted_manager.h"
#include "web/certificate.h"
#include "web/signature.h"
#include "web/signer.h"

namespace {

using namespace qx::web;
using qxtest::Scripted;
using qxtest::ScriptedManager;
namespace rec = qx::rec;

const std::string kDocument =
    "<SignData><TradeType name=\"转账汇款\"/><Fields><Field name=\"收款人：\">张三</Field></Fields></SignData>";

class WebSigner : public ::testing::Test {
 protected:
  WebRequest Request(const std::string& container = "QXUKEY-RSA", SignAlgorithm alg = SignAlgorithm::kRsaSha256) {
    WebRequest r;
    r.type = RequestType::kSign;
    r.origin = "https://bank.example";
    r.document = kDocument;
    r.algorithm = alg;
    CertificateFacts facts;
    for (const auto& c : manager_.keys()[0].containers) {
      if (c.name == container) {
        EXPECT_TRUE(ReadCertificateFacts(c.signature->certificate, facts));
      }
    }
    r.certificate.sha1 = facts.sha1;
    return r;
  }
  bool Sign(const WebRequest& r) {
    std::unique_ptr<KeyLine> line = manager_.Lines()();
    return SignDocument(*line, r, "Chromium", hold_, cancelled_, result_, error_);
  }
  // The requests from the reservation on.
  std::vector<uint8_t> AtTheKey() {
    std::vector<uint8_t> codes = manager_.Codes(), out;
    bool reserved = false;
    for (uint8_t c : codes) {
      reserved = reserved || c == rec::kReserveKey;
      if (reserved) out.push_back(c);
    }
    return out;
  }

  ScriptedManager manager_;
  KeyHold hold_;
  std::atomic<bool> cancelled_{false};
  SignResult result_;
  WebError error_;
};

TEST_F(WebSigner, TheDocumentShownIsTheDocumentSignedOnceTheCustomerConfirmedAndTypedThePin) {
  struct Case {
    const char* container;
    SignAlgorithm algorithm;
    uint8_t signCode;
  };
  for (const Case& c : {Case{"QXUKEY-RSA", SignAlgorithm::kRsaSha256, rec::kRsaSign},
                        Case{"QXUKEY-SM2", SignAlgorithm::kSm2Sm3, rec::kEccSign}}) {
    SCOPED_TRACE(c.container);
    manager_.Reset();
    ASSERT_TRUE(Sign(Request(c.container, c.algorithm))) << error_.detail;
    EXPECT_EQ(AtTheKey(), (std::vector<uint8_t>{rec::kReserveKey, rec::kShowTransaction, rec::kVerifyPin, c.signCode,
                                                rec::kReleaseKey}));
    EXPECT_EQ(manager_.Shown(), kDocument);
    // The manager's prompts name the page's site and the browser.
    EXPECT_EQ(manager_.Note(rec::kShowTransaction), "https://bank.example in Chromium");
    EXPECT_EQ(manager_.Note(rec::kVerifyPin), "https://bank.example in Chromium");
    EXPECT_EQ(result_.keyId, manager_.keys()[0].keyId);
    const auto& cert = c.algorithm == SignAlgorithm::kSm2Sm3 ? manager_.keys()[0].containers[1].signature->certificate
                                                             : manager_.keys()[0].containers[0].signature->certificate;
    EXPECT_EQ(result_.certificate, cert);
    EXPECT_TRUE(VerifyDocumentSignature(cert, c.algorithm, kDocument, result_.signature));
    EXPECT_FALSE(VerifyDocumentSignature(cert, c.algorithm, kDocument + " ", result_.signature));
  }
}

TEST_F(WebSigner, ByKeyAndContainerTheContainerIsNamedAsThePageWritesIt) {
  WebRequest r = Request();
  r.certificate = CertificateRef{false, "", manager_.keys()[0].keyId, "qxukey-rsa", qx::kKeySpecSignature};
  ASSERT_TRUE(Sign(r)) << error_.detail;
  r.certificate.keySpec = qx::kKeySpecExchange;
  EXPECT_FALSE(Sign(r));
  EXPECT_EQ(error_.code, ErrorCode::kNoCertificate);
  r.certificate = CertificateRef{false, "", "hid\\vid_0925&pid_1234\\emu&k9", "QXUKEY-RSA", qx::kKeySpecSignature};
  EXPECT_FALSE(Sign(r));
  EXPECT_EQ(error_.code, ErrorCode::kNoKey);
}

TEST_F(WebSigner, WhatCannotBeSignedIsRefusedBeforeTheKeyIsReserved) {
  struct Case {
    const char* what;
    std::function<void(WebRequest&)> change;
    std::function<void()> before;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"a document without a line to show",
       [](WebRequest& r) { r.document = "<SignData><Fields><F name=\"\">x</F></Fields></SignData>"; }, [] {},
       ErrorCode::kBadDocument},
      {"a document that is not XML", [](WebRequest& r) { r.document = "<SignData"; }, [] {}, ErrorCode::kBadDocument},
      {"a document with a character the key lacks",
       [](WebRequest& r) { r.document = "<SignData><TradeType name=\"\xF0\x9F\x98\x80\"/></SignData>"; }, [] {},
       ErrorCode::kBadDocument},
      {"an RSA certificate for SM2", [](WebRequest& r) { r.algorithm = SignAlgorithm::kSm2Sm3; }, [] {},
       ErrorCode::kBadRequest},
      {"a certificate no key holds", [](WebRequest& r) { r.certificate.sha1 = std::string(40, 'a'); }, [] {},
       ErrorCode::kNoCertificate},
      {"the key reserved by another page", [](WebRequest&) {},
       [this] { manager_.Inject(rec::kEnumContainers, Scripted{Scripted::Kind::kReserved}); }, ErrorCode::kKeyBusy},
      {"the key busy with another program", [](WebRequest&) {},
       [this] { manager_.Inject(rec::kEnumContainers, Scripted{Scripted::Kind::kTimeout}); }, ErrorCode::kKeyBusy},
      {"no key plugged in", [](WebRequest&) {}, [this] { manager_.keys().clear(); }, ErrorCode::kNoKey},
      {"no manager", [](WebRequest&) {}, [this] { manager_.running = false; }, ErrorCode::kNoManager},
      {"another page reserving first", [](WebRequest&) {},
       [this] { manager_.Inject(rec::kReserveKey, Scripted{Scripted::Kind::kReserved}); }, ErrorCode::kKeyBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.Reset();
    WebRequest r = Request();
    c.change(r);
    c.before();
    EXPECT_FALSE(Sign(r));
    EXPECT_EQ(error_.code, c.code) << ErrorName(error_.code);
    EXPECT_EQ(manager_.Count(rec::kShowTransaction), 0);
    EXPECT_EQ(manager_.Count(rec::kReleaseKey), 0);
    EXPECT_TRUE(result_.signature.empty());
  }
}

TEST_F(WebSigner, EveryFailureAtTheKeyIsItsOwnErrorAndTheKeyIsGivenBack) {
  struct Case {
    const char* what;
    uint8_t code;
    Scripted answer;
    ErrorCode error;
    int triesLeft;
    uint8_t last;  // the last request before the key is given back
  };
  const std::vector<Case> cases = {
      {"cancelled on the key", rec::kShowTransaction, {Scripted::Kind::kStatus, qx::kScardCancelledByUser},
       ErrorCode::kCancelledOnKey, -1, rec::kShowTransaction},
      {"nobody at the key", rec::kShowTransaction, {Scripted::Kind::kStatus, qx::kScardTimeout}, ErrorCode::kKeyTimeout,
       -1, rec::kShowTransaction},
      {"nobody answering in time", rec::kShowTransaction, {Scripted::Kind::kTimeout}, ErrorCode::kKeyTimeout, -1,
       rec::kShowTransaction},
      {"the key pulled", rec::kShowTransaction, {Scripted::Kind::kNoKey}, ErrorCode::kKeyRemoved, -1,
       rec::kShowTransaction},
      {"the manager gone with the last key", rec::kShowTransaction, {Scripted::Kind::kNoManager},
       ErrorCode::kKeyRemoved, -1, rec::kShowTransaction},
      {"a wrong PIN", rec::kVerifyPin, {Scripted::Kind::kStatus, qx::kScardInvalidChv, 4}, ErrorCode::kPinWrong, 4,
       rec::kVerifyPin},
      {"the last try wrong", rec::kVerifyPin, {Scripted::Kind::kStatus, qx::kScardInvalidChv, 0}, ErrorCode::kPinLocked,
       0, rec::kVerifyPin},
      {"a blocked PIN", rec::kVerifyPin, {Scripted::Kind::kStatus, qx::kScardChvBlocked}, ErrorCode::kPinLocked, 0,
       rec::kVerifyPin},
      {"cancelled on the keypad", rec::kVerifyPin, {Scripted::Kind::kStatus, qx::kScardCancelledByUser},
       ErrorCode::kCancelledOnKey, -1, rec::kVerifyPin},
      {"a signature refused by the key", rec::kRsaSign, {Scripted::Kind::kStatus, qx::kScardSecurityViolation},
       ErrorCode::kKeyError, -1, rec::kRsaSign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.Reset();
    manager_.Inject(c.code, c.answer);
    EXPECT_FALSE(Sign(Request()));
    EXPECT_EQ(error_.code, c.error) << ErrorName(error_.code);
    EXPECT_EQ(error_.triesLeft, c.triesLeft);
    const std::vector<uint8_t> codes = AtTheKey();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[codes.size() - 2], c.last);
    EXPECT_EQ(codes.back(), rec::kReleaseKey);
    EXPECT_EQ(manager_.Count(rec::kReleaseKey), 1);
    // The PIN is asked only of a customer who confirmed.
    if (c.code == rec::kShowTransaction) {
      EXPECT_EQ(manager_.Count(rec::kVerifyPin), 0);
    }
    EXPECT_TRUE(result_.signature.empty());
  }
}

TEST_F(WebSigner, AKeyThatStopsAnsweringIsPulledOnlyWhenTheManagerNoLongerListsIt) {
  qx::FakeClock clock;
  qx::ScopedClock scoped(&clock);
  // Still listed after the manager had the time to notice: the key failed, and says how.
  manager_.Inject(rec::kShowTransaction, Scripted{Scripted::Kind::kStatus, qx::kScardCommError});
  EXPECT_FALSE(Sign(Request()));
  EXPECT_EQ(error_.code, ErrorCode::kKeyError);
  EXPECT_EQ(error_.status, qx::kScardCommError);
  EXPECT_GE(clock.NowMs() - 1000, static_cast<uint64_t>(kRemovalSettlesMs));

  // Gone from the list: pulled while the customer read the transaction.
  manager_.Reset();
  manager_.Inject(rec::kShowTransaction, Scripted{Scripted::Kind::kStatus, qx::kScardUnexpected});
  manager_.CloseGate(rec::kShowTransaction);
  std::thread customer([&] {
    ASSERT_TRUE(manager_.WaitAtGate(rec::kShowTransaction));
    manager_.PullKeys();
    manager_.OpenGate(rec::kShowTransaction);
  });
  EXPECT_FALSE(Sign(Request()));
  customer.join();
  EXPECT_EQ(error_.code, ErrorCode::kKeyRemoved);
  EXPECT_EQ(manager_.Count(rec::kReleaseKey), 1);
}

TEST_F(WebSigner, ACancelStopsAtTheNextStepAndTheKeyIsGivenBack) {
  // The page cancels while the customer reads the transaction; the customer then confirms.
  for (uint8_t step : {rec::kShowTransaction, rec::kVerifyPin}) {
    SCOPED_TRACE(int(step));
    manager_.Reset();
    cancelled_ = false;
    manager_.CloseGate(step);
    std::thread page([&] {
      ASSERT_TRUE(manager_.WaitAtGate(step));
      cancelled_ = true;
      manager_.OpenGate(step);
    });
    EXPECT_FALSE(Sign(Request()));
    page.join();
    EXPECT_EQ(error_.code, ErrorCode::kCancelled);
    const std::vector<uint8_t> codes = AtTheKey();
    EXPECT_EQ(codes[codes.size() - 2], step);
    EXPECT_EQ(codes.back(), rec::kReleaseKey);
    EXPECT_EQ(manager_.Count(rec::kRsaSign), 0);
  }
}

TEST_F(WebSigner, AnAbandonedHoldReservesNothingAndGivesBackOnce) {
  std::unique_ptr<KeyLine> line = manager_.Lines()();
  hold_.Abandon(*line);
  EXPECT_FALSE(Sign(Request()));
  EXPECT_EQ(error_.code, ErrorCode::kCancelled);
  EXPECT_EQ(manager_.Count(rec::kReserveKey), 0);
  EXPECT_EQ(manager_.Count(rec::kReleaseKey), 0);

  // Abandoned while held (the port closed while the customer reads): given back there, and not again
  // when the signature's own way out comes.
  KeyHold hold;
  manager_.CloseGate(rec::kShowTransaction);
  std::thread port([&] {
    ASSERT_TRUE(manager_.WaitAtGate(rec::kShowTransaction));
    std::unique_ptr<KeyLine> own = manager_.Lines()();
    cancelled_ = true;
    hold.Abandon(*own);
    EXPECT_EQ(manager_.Count(rec::kReleaseKey), 1);
    manager_.OpenGate(rec::kShowTransaction);
  });
  std::unique_ptr<KeyLine> signing = manager_.Lines()();
  EXPECT_FALSE(SignDocument(*signing, Request(), "", hold, cancelled_, result_, error_));
  port.join();
  EXPECT_EQ(manager_.Count(rec::kReleaseKey), 1);
}

}  // namespace
