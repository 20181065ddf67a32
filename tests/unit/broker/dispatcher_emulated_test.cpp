// Requests through the dispatcher to an emulated key: PIN blocks as the client library encrypts them,
// the tree rebuilt after a certificate is written, the key's own texts in the key list answer.
#include <cstring>
#include <vector>

#include "broker/dispatcher.h"
#include "client/pin_block.h"
#include "client/request.h"
#include "emulator/test_ca.h"
#include "key_emu_support.h"

namespace qx::test {
namespace {

class CountingUi : public ScriptedUi {
 public:
  void RebuildKeyTree() override { ++rebuilds; }
  int rebuilds = 0;
};

class DispatcherEmulatedTest : public EmuKeyFixture {
 protected:
  DispatcherEmulatedTest() : countingScope_(&counting_) {
    keys_.AddKey(path_.c_str());
  }

  // Sends the request through the dispatcher and returns the answer record.
  std::vector<uint8_t> Call(client::Request req) {
    std::vector<uint8_t>& b = req.bytes();
    const char cls[] = "QXUKEY_CLIENT_WND42_t";
    std::memcpy(b.data() + 16, cls, sizeof cls);
    std::vector<uint8_t> answer;
    uint32_t result = 99;
    CDispatcher d(keys_, 1, [&](const std::string&, uint32_t r, uint32_t, const uint8_t* data, uint32_t n) {
      result = r;
      answer.assign(data, data + n);
    });
    d.Dispatch(b.data(), b.size());
    EXPECT_EQ(result, rec::kDispatchRan);
    return answer;
  }
  static Status StatusOf(const std::vector<uint8_t>& a) {
    Status st = 0xFFFFFFFF;
    if (a.size() >= 544) std::memcpy(&st, a.data() + 540, 4);
    return st;
  }

  CountingUi counting_;
  ScopedUi countingScope_;
  CKeyList keys_;
};

TEST_F(DispatcherEmulatedTest, PinBlocksOfTheClientLibraryReachTheKeyDecrypted) {
  rec::PinBlock wrong, right;
  ASSERT_TRUE(client::EncryptPinBlock("99999999", wrong));
  ASSERT_TRUE(client::EncryptPinBlock(kEmuPin, right));
  std::vector<uint8_t> a = Call(client::Request(rec::kVerifyPin, wrong));
  ASSERT_EQ(a.size(), 548u);
  EXPECT_EQ(StatusOf(a), kScardInvalidChv);
  uint32_t tries = 0;
  std::memcpy(&tries, a.data() + 544, 4);
  EXPECT_EQ(tries, 5u);
  EXPECT_TRUE(counting_.infos.empty());  // a client's wrong PIN shows no dialog
  EXPECT_EQ(StatusOf(Call(client::Request(rec::kVerifyPin, right))), kOk);
}

TEST_F(DispatcherEmulatedTest, WritingACertificateRebuildsTheTreeOnlyOnSuccess) {
  rec::PinBlock pin;
  ASSERT_TRUE(client::EncryptPinBlock(kEmuPin, pin));
  ASSERT_EQ(StatusOf(Call(client::Request(rec::kVerifyPin, pin))), kOk);
  rec::ContainerKey which{};
  std::strcpy(which.name, emu::kRsaContainerName);
  which.keySpec = kKeySpecSignature;
  std::vector<uint8_t> read = Call(client::Request(rec::kReadCertificate, which));
  ASSERT_EQ(StatusOf(read), kOk);
  rec::CertificateOut out;
  std::memcpy(&out, read.data() + 544, sizeof out);
  ASSERT_GT(out.length, 0u);

  rec::CertificateData cert{};
  std::strcpy(cert.name, "NO SUCH CONTAINER");
  cert.keySpec = kKeySpecSignature;
  std::memcpy(cert.cert, out.cert, out.length);
  cert.certLength = out.length;
  EXPECT_EQ(StatusOf(Call(client::Request(rec::kWriteCertificate, cert))), kScardNoKeyContainer);
  EXPECT_EQ(counting_.rebuilds, 0);
  std::strcpy(cert.name, emu::kRsaContainerName);
  std::vector<uint8_t> a = Call(client::Request(rec::kWriteCertificate, cert));
  EXPECT_EQ(a.size(), 544u);
  EXPECT_EQ(StatusOf(a), kOk);
  EXPECT_EQ(counting_.rebuilds, 1);
}

TEST_F(DispatcherEmulatedTest, KeyListAnswerCarriesTheKeysOwnTexts) {
  std::vector<uint8_t> a = Call(client::Request(rec::kEnumKeys, rec::ListQuery{0, 0}));
  ASSERT_EQ(StatusOf(a), kOk);
  rec::KeyListInfo info;
  std::memcpy(&info, a.data() + 544, sizeof info);
  EXPECT_STREQ(info.label, kEmuLabel);
  EXPECT_EQ(KeyIdToDevicePath(info.keyId), path_);
  EXPECT_NE(info.serial[0], '\0');

  std::vector<uint8_t> r = Call(client::Request(rec::kGetRandom, rec::RandomLength{32}));
  ASSERT_EQ(StatusOf(r), kOk);
  rec::Data256 random;
  std::memcpy(&random, r.data() + 544, sizeof random);
  EXPECT_EQ(random.length, 32u);
}

}  // namespace
}  // namespace qx::test
