#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broker/dispatcher.h"
#include "broker/records.h"
#include "base/clock.h"
#include "tests/unit/platform/scoped_runtime_dir.h"
#include "tests/support/key_path.h"

namespace {

using namespace qx;

const std::string kPathA = qx::testing::KeyPath("a");
constexpr char kIdA[] = "hid\\vid_0925&pid_1234\\emu&a";
const std::string kPathB = qx::testing::KeyPath("b");

struct Reply {
  std::string replyClass;
  uint32_t result;
  uint32_t tag;
  std::vector<uint8_t> data;
};

// A dispatcher over a key list whose keys are not plugged in on any bus: their contexts exist, every
// key command fails, and the answers say so.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : clock_(&fake_) {
    keys_ = std::make_unique<CKeyList>();
    dispatcher_ = std::make_unique<CDispatcher>(*keys_, 0x5150, [this](const std::string& cls, uint32_t r, uint32_t t,
                                                                          const uint8_t* d, uint32_t n) {
      replies_.push_back({cls, r, t, std::vector<uint8_t>(d, d + n)});
    });
  }
  ~DispatcherTest() override {
    dispatcher_.reset();
    keys_.reset();
  }

  static std::vector<uint8_t> Request(uint8_t code, int32_t session = 0, const std::string& keyId = "",
                                      size_t bodySize = 0) {
    std::vector<uint8_t> r(rec::kHeaderSize + bodySize, 0);
    rec::RequestHeader h{};
    h.code = code;
    h.tag = 0xA0B0C0D0u + code;
    std::string cls = "QXUKEY_CLIENT_WND" + std::to_string(session) + "_t";
    std::memcpy(h.replyClass, cls.data(), cls.size());
    std::memcpy(h.keyId, keyId.data(), keyId.size());
    h.unused2[3] = 0x5A;  // echoed unchanged
    std::memcpy(r.data(), &h, sizeof h);
    return r;
  }
  template <typename Body>
  static std::vector<uint8_t> RequestWith(uint8_t code, const Body& body, int32_t session = 0) {
    std::vector<uint8_t> r = Request(code, session);
    const auto* p = reinterpret_cast<const uint8_t*>(&body);
    r.insert(r.end(), p, p + sizeof body);
    return r;
  }

  // Dispatches and returns the one reply (or nullptr when none was sent).
  const Reply* Run(const std::vector<uint8_t>& request) {
    replies_.clear();
    dispatcher_->Dispatch(request.data(), request.size());
    EXPECT_LE(replies_.size(), 1u);
    return replies_.empty() ? nullptr : &replies_.back();
  }
  static Status StatusOf(const Reply& r) {
    Status st = 0;
    std::memcpy(&st, r.data.data() + rec::kStatusOffset, sizeof st);
    return st;
  }
  static bool AllZero(const std::vector<uint8_t>& d) {
    for (uint8_t b : d)
      if (b != 0) return false;
    return true;
  }

  qx::testing::ScopedRuntimeDir runtime_;
  FakeClock fake_;
  ScopedClock clock_;
  std::unique_ptr<CKeyList> keys_;
  std::unique_ptr<CDispatcher> dispatcher_;
  std::vector<Reply> replies_;
};

TEST_F(DispatcherTest, NoKeyOrAnAbsentKeyGetsResultOneWithZeroBytesForEveryCodeButEnumKeys) {
  for (int code = 0; code <= 0x40; ++code) {
    if (code == rec::kEnumKeys) continue;
    const Reply* r = Run(Request(static_cast<uint8_t>(code)));
    ASSERT_NE(r, nullptr) << code;
    EXPECT_EQ(r->result, rec::kDispatchNoKey) << code;
    EXPECT_EQ(r->data.size(), 3000u) << code;
    EXPECT_TRUE(AllZero(r->data)) << code;
    EXPECT_EQ(r->tag, 0xA0B0C0D0u + code);
  }
  keys_->AddKey(kPathB.c_str());
  for (const std::string& id : {std::string(kIdA), std::string("no such key"), std::string(259, 'k')}) {
    const Reply* r = Run(Request(rec::kGetPinInfo, 0, id));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->result, rec::kDispatchNoKey) << id;
    EXPECT_TRUE(AllZero(r->data));
  }
}

TEST_F(DispatcherTest, KeyIdChoosesItsKeyWithoutRegardToCase) {
  keys_->AddKey(kPathB.c_str());
  keys_->AddKey(kPathA.c_str());
  std::string upper = kIdA;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& id : {std::string(kIdA), upper}) {
    const Reply* r = Run(Request(rec::kReserveKey, 77, id));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->result, rec::kDispatchRan);
    EXPECT_EQ(keys_->Find(kPathA.c_str())->reserved.load(), 1u) << id;
    EXPECT_EQ(keys_->Find(kPathB.c_str())->reserved.load(), 0u) << id;
  }
}

TEST_F(DispatcherTest, PingAnswersZeroBytesWithoutHeaderEchoAndUnknownCodesNoReply) {
  keys_->AddKey(kPathA.c_str());
  const Reply* ping = Run(Request(rec::kPing));
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->result, rec::kDispatchRan);
  EXPECT_EQ(ping->data.size(), 3000u);
  EXPECT_TRUE(AllZero(ping->data));
  EXPECT_EQ(ping->tag, 0xA0B0C0D0u + rec::kPing);
  for (uint8_t code : {0x00, 0x09, 0x18, 0x1F, 0x2A, 0x2F, 0x38, 0x40, 0xFF})
    EXPECT_EQ(Run(Request(code)), nullptr) << int(code);
}

TEST_F(DispatcherTest, HelloAnswersTheTokenAfterTheEchoedHeader) {
  keys_->AddKey(kPathA.c_str());
  std::vector<uint8_t> req = Request(rec::kHello, 3);
  const Reply* r = Run(req);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->data.size(), 548u);
  EXPECT_EQ(std::memcmp(r->data.data(), req.data(), rec::kHeaderSize), 0);
  EXPECT_EQ(StatusOf(*r), kOk);
  uint32_t token = 0;
  std::memcpy(&token, r->data.data() + 544, 4);
  EXPECT_EQ(token, 0x5150u);
  EXPECT_EQ(r->replyClass, "QXUKEY_CLIENT_WND3_t");
}

TEST_F(DispatcherTest, CodesWithoutAnswerBodyAnswerHeaderAndStatusOnly) {
  keys_->AddKey(kPathA.c_str());
  rec::ContainerName name{};
  std::strcpy(name.name, "C1");
  for (const auto& req : {Request(rec::kReserveKey), Request(rec::kReleaseKey), Request(rec::kSendInstruction52),
                          RequestWith(rec::kCreateContainer, name)}) {
    const Reply* r = Run(req);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->result, rec::kDispatchRan);
    EXPECT_EQ(r->data.size(), 544u) << int(req[0]);
    EXPECT_EQ(std::memcmp(r->data.data(), req.data(), rec::kHeaderSize), 0);
  }
}

TEST_F(DispatcherTest, ShortBodiesAndOversizedLengthsAreRefusedWithoutRunningTheOperation) {
  keys_->AddKey(kPathA.c_str());
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    Status status;
    size_t answerSize;
  };
  rec::RsaData rsa{};
  std::strcpy(rsa.name, "C");
  rsa.keySpec = 2;
  rsa.length = 513;
  rec::RandomLength tooMany{33};
  std::vector<uint8_t> shortRsa = RequestWith(rec::kRsaSign, rsa);
  shortRsa.pop_back();
  rec::PinBlock badPin{};
  badPin.length = 12;
  std::vector<Case> cases = {
      {"RsaData of 1319 bytes", shortRsa, kRefused, 544 + sizeof(rec::RsaResult)},
      {"input length 513", RequestWith(rec::kRsaSign, rsa), kScardInvalidValue, 544 + sizeof(rec::RsaResult)},
      {"random of 33", RequestWith(rec::kGetRandom, tooMany), kScardInvalidValue, 544 + sizeof(rec::Data256)},
      {"random without length", Request(rec::kGetRandom), kScardInvalidValue, 544 + sizeof(rec::Data256)},
      {"PIN block of 12", RequestWith(rec::kVerifyPin, badPin), kRefused, 544 + sizeof(rec::TriesLeft)},
      {"no body at all", Request(rec::kCreateContainer), kRefused, 544},
  };
  for (const Case& c : cases) {
    const Reply* r = Run(c.request);
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(r->result, rec::kDispatchRan) << c.what;
    EXPECT_EQ(StatusOf(*r), c.status) << c.what;
    EXPECT_EQ(r->data.size(), c.answerSize) << c.what;
    EXPECT_TRUE(AllZero(std::vector<uint8_t>(r->data.begin() + 544, r->data.end()))) << c.what;
  }
}

TEST_F(DispatcherTest, ReservationKeepsOtherSessionsOutUntilTheHolderReleases) {
  keys_->AddKey(kPathA.c_str());
  auto verify = [&](int32_t session) {
    rec::PinBlock keypad{};
    const Reply* r = Run(RequestWith(rec::kVerifyPin, keypad, session));
    return r ? static_cast<int>(r->result) : -1;
  };
  auto control = [&](uint8_t code, int32_t session) {
    const Reply* r = Run(Request(code, session));
    return r ? static_cast<int>(r->result) : -1;
  };
  EXPECT_EQ(control(rec::kReserveKey, 1234), 0);
  EXPECT_EQ(verify(5678), 9);
  EXPECT_EQ(verify(1234), 0);
  EXPECT_EQ(control(rec::kReleaseKey, 5678), 9);  // only the holder releases
  EXPECT_EQ(keys_->Find(kPathA.c_str())->reserved.load(), 1u);
  EXPECT_EQ(control(rec::kReserveKey, 5678), 9);
  EXPECT_EQ(control(rec::kPing, 5678), 9);
  EXPECT_EQ(control(rec::kReserveKey, 1234), 0);  // the holder may reserve again
  EXPECT_EQ(control(rec::kReleaseKey, 1234), 0);
  EXPECT_EQ(verify(5678), 0);
  EXPECT_EQ(verify(1234), 0);
  EXPECT_EQ(keys_->Find(kPathA.c_str())->holder.load(), 0);
}

// Sessions on request threads racing for the reservation: whoever is told it holds the key holds it
// alone until it gives it back.
TEST_F(DispatcherTest, SessionsRacingForTheReservationAreNeverBothToldTheyHoldIt) {
  keys_->AddKey(kPathA.c_str());
  static thread_local uint32_t lastResult;
  CDispatcher racing(*keys_, 0x5150, [](const std::string&, uint32_t r, uint32_t, const uint8_t*, uint32_t) {
    lastResult = r;
  });
  std::atomic<int> holders{0}, overlaps{0}, granted{0};
  std::vector<std::thread> sessions;
  for (int32_t session = 1; session <= 4; ++session) {
    sessions.emplace_back([&, session] {
      const std::vector<uint8_t> reserve = Request(rec::kReserveKey, session);
      const std::vector<uint8_t> release = Request(rec::kReleaseKey, session);
      for (int i = 0; i < 2000; ++i) {
        racing.Dispatch(reserve.data(), reserve.size());
        if (lastResult != rec::kDispatchRan) continue;
        ++granted;
        if (holders.fetch_add(1) != 0) ++overlaps;
        holders.fetch_sub(1);
        racing.Dispatch(release.data(), release.size());
      }
    });
  }
  for (std::thread& t : sessions) t.join();
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(keys_->Find(kPathA.c_str())->reserved.load(), 0u);
}

TEST_F(DispatcherTest, EnumKeysCountsAndDescribesKeysWithoutChoosingOne) {
  rec::ListQuery count{1, 0};
  const Reply* r = Run(RequestWith(rec::kEnumKeys, count));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result, rec::kDispatchRan);
  ASSERT_EQ(r->data.size(), 544 + sizeof(rec::KeyListInfo));
  rec::KeyListInfo info;
  std::memcpy(&info, r->data.data() + 544, sizeof info);
  EXPECT_EQ(info.count, 0u);

  keys_->AddKey(kPathA.c_str());
  keys_->AddKey(kPathB.c_str());
  keys_->Find(kPathA.c_str())->reserved.store(1);  // a reservation does not hide a key from the list
  keys_->Find(kPathA.c_str())->holder.store(99);
  r = Run(RequestWith(rec::kEnumKeys, rec::ListQuery{0x101, 7}));
  std::memcpy(&info, r->data.data() + 544, sizeof info);
  EXPECT_EQ(StatusOf(*r), kOk);
  EXPECT_EQ(info.count, 2u);

  r = Run(RequestWith(rec::kEnumKeys, rec::ListQuery{0x100, 0}));  // low byte 0: one entry
  ASSERT_EQ(r->result, rec::kDispatchRan);
  std::memcpy(&info, r->data.data() + 544, sizeof info);
  EXPECT_EQ(StatusOf(*r), kOk);
  EXPECT_STREQ(info.label, "AKey");  // the key never told its label
  EXPECT_STREQ(info.keyId, kIdA);
  EXPECT_EQ(info.count, 0u);

  keys_->Find(kPathB.c_str())->SetLabelText("Bank key");
  r = Run(RequestWith(rec::kEnumKeys, rec::ListQuery{0, 1}));
  std::memcpy(&info, r->data.data() + 544, sizeof info);
  EXPECT_STREQ(info.label, "Bank key");
  EXPECT_STREQ(info.keyId, "hid\\vid_0925&pid_1234\\emu&b");

  r = Run(RequestWith(rec::kEnumKeys, rec::ListQuery{0, 2}));  // beyond the keys: empty texts
  std::memcpy(&info, r->data.data() + 544, sizeof info);
  EXPECT_EQ(StatusOf(*r), kOk);
  EXPECT_STREQ(info.label, "");
  EXPECT_STREQ(info.keyId, "");
  EXPECT_STREQ(info.serial, "");

  std::vector<uint8_t> shortReq = Request(rec::kEnumKeys, 0, "", 7);
  r = Run(shortReq);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result, rec::kDispatchRan);
  EXPECT_EQ(StatusOf(*r), kScardInvalidValue);
}

TEST_F(DispatcherTest, WaitKeyIdleDataAnswersFiveHundredBytesOfNothing) {
  keys_->AddKey(kPathA.c_str());
  rec::LargeData large{};
  const Reply* r = Run(RequestWith(rec::kWaitKeyIdleData, large));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->data.size(), 544 + sizeof(rec::RsaResult));
  EXPECT_EQ(StatusOf(*r), kOk);
  uint32_t length = 0;
  std::memcpy(&length, r->data.data() + 544 + 512, 4);
  EXPECT_EQ(length, 500u);
  rec::MediumData medium{};
  r = Run(RequestWith(rec::kWaitKeyIdle, medium));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.size(), 544u);
  EXPECT_EQ(StatusOf(*r), kOk);
}

TEST_F(DispatcherTest, RequestWithoutReplyClassIsNotAnswered) {
  keys_->AddKey(kPathA.c_str());
  std::vector<uint8_t> req = Request(rec::kHello);
  std::memset(req.data() + 16, 0, 260);
  EXPECT_EQ(Run(req), nullptr);
}

TEST(RequestHeaderFields, KeyIdAndDevicePathConvertBothWays) {
  EXPECT_EQ(KeyIdToDevicePath(kIdA), kPathA);
  std::string id;
  ASSERT_TRUE(DevicePathToKeyId(kPathA, id));
  EXPECT_EQ(id, kIdA);
  // The path must fit a 260-byte field with its NUL.
  EXPECT_EQ(KeyIdToDevicePath(std::string(216, 'x')).size(), 259u);
  EXPECT_EQ(KeyIdToDevicePath(std::string(217, 'x')), "");
  EXPECT_FALSE(DevicePathToKeyId("\\\\?\\nohash", id));
  EXPECT_FALSE(DevicePathToKeyId("#ab", id));
}

TEST(RequestHeaderFields, SessionNumberIsReadLikeStrtolAndClamped) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"1234_99", 1234}, {"  \t-5678x", -5678}, {"+42", 42}, {"", 0}, {"abc", 0}, {"-", 0},
      {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX}, {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN}, {"-99999999999999999999", INT32_MIN}, {"007", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSessionNumber(c.text, std::strlen(c.text) + 1), c.expected) << c.text;
  // Digits up to the end of the field, without NUL, are read no further than the field.
  char field[243];
  std::memset(field, '9', sizeof field);
  EXPECT_EQ(ParseSessionNumber(field, sizeof field), INT32_MAX);
  std::memcpy(field, "12", 2);
  EXPECT_EQ(ParseSessionNumber(field, 2), 12);
}

}  // namespace
