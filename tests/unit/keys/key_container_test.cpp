#include <cstring>

#include "keys/cert_hooks.h"
#include "keys/key_operations.h"
#include "keys/key_ops_common.h"
#include "key_test_support.h"

namespace qx::test {
namespace {

ByteBuffer Certificate(size_t length, uint8_t seed) {
  ByteBuffer c(length);
  for (size_t i = 0; i < length; ++i) c[i] = static_cast<uint8_t>(seed * 31 + i * 13);
  c[0] = 0x30;
  c[1] = 0x82;
  c[2] = static_cast<uint8_t>((length - 4) >> 8);
  c[3] = static_cast<uint8_t>(length - 4);
  return c;
}

class RecordingCertHooks : public ICertHooks {
 public:
  void DeleteReplacedCertificate(const char* devicePath, const uint8_t* cert, uint32_t length) override {
    deleted.push_back({devicePath, ByteBuffer(cert, cert + length)});
  }
  std::vector<std::pair<std::string, ByteBuffer>> deleted;
};

class KeyContainerTest : public FakeKeyFixture {
 protected:
  void SetUp() override {
    services_->SetCertHooks(&hooks_);
    key_->hook = [](const ByteBuffer& c) -> std::optional<KeyAnswer> {
      if (c[1] == 0x46) return KeyAnswer{};  // key pair generation
      return std::nullopt;
    };
    ctx_ = Build();
  }
  void TearDown() override { services_->SetCertHooks(nullptr); }

  rec::ContainerInfo Info(uint32_t index, Status expect = kOk) {
    rec::ContainerInfo info{};
    EXPECT_EQ(keyops::EnumContainers(*ctx_, 0, index, &info), expect);
    return info;
  }
  uint32_t Count() {
    rec::ContainerInfo info{};
    EXPECT_EQ(keyops::EnumContainers(*ctx_, 1, 0, &info), kOk);
    return info.count;
  }
  FakeKey::Record Record(uint16_t dir, int i) { return key_->records[dir].at(i); }

  RecordingCertHooks hooks_;
  std::shared_ptr<CKeyContext> ctx_;
};

TEST_F(KeyContainerTest, CreatedContainerIsListedAndWrittenToBothDirectories) {
  ASSERT_EQ(keyops::CreateContainer(*ctx_, "Bank Keyset"), kOk);
  EXPECT_EQ(Count(), 1u);
  rec::ContainerInfo info = Info(0);
  EXPECT_STREQ(info.name, "Bank Keyset");
  EXPECT_EQ(info.sigKey, 0);
  EXPECT_EQ(info.sigAlg, 0);
  Info(1, kScardNoKeyContainer);
  for (uint16_t dir : {0x5032, 0x5061}) {
    EXPECT_EQ(Record(dir, 0)[0], 0x08);
    EXPECT_EQ(Record(dir, 0)[2], 0);
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key_->binaries[0x6001].data())), "Bank Keyset");
  // The model matches what a fresh read of the key finds.
  auto again = Build();
  auto snapshot = again->Containers().Snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_STREQ(snapshot[0].name, "Bank Keyset");
  EXPECT_EQ(snapshot[0].pairs.size(), 2u);
}

TEST_F(KeyContainerTest, CreatingReplacesOldContainersAndTheirStoredCertificates) {
  const ByteBuffer signature = Certificate(503, 1), exchange = Certificate(601, 2);
  key_->AddContainer("old", kKeySpecSignature, 0, 0x60, kAlgRsaSign, signature);
  key_->AddContainer("old", kKeySpecExchange, 0, 0x60, kAlgRsaKeyx, exchange);
  ctx_ = Build();
  ASSERT_EQ(keyops::CreateContainer(*ctx_, "new"), kOk);
  // The whole certificates, so that the stores can find them by thumbprint; named by the key.
  const std::string path = ctx_->DevicePath();
  EXPECT_EQ(hooks_.deleted, (std::vector<std::pair<std::string, ByteBuffer>>{{path, signature}, {path, exchange}}));
  EXPECT_EQ(Count(), 1u);
  EXPECT_STREQ(Info(0).name, "new");
  // Slot in use, no key, no certificate, no algorithm; the file identifiers stay.
  EXPECT_EQ(Record(0x5032, 0)[0], 0x08);
  EXPECT_EQ(keyops::FileId(Record(0x5032, 0).data() + 10), 0x6301);
}

TEST_F(KeyContainerTest, NameTooLongForTheNameFileIsRefusedBeforeAnyWrite) {
  ASSERT_EQ(keyops::CreateContainer(*ctx_, "keep"), kOk);
  key_->ClearLog();
  const std::string tooLong(255, 'n');
  EXPECT_EQ(keyops::CreateContainer(*ctx_, tooLong.c_str()), kScardInvalidValue);
  EXPECT_EQ(keyops::CreateContainer(*ctx_, nullptr), kScardInvalidValue);
  EXPECT_EQ(key_->CountCommands(), 0u);
  EXPECT_STREQ(Info(0).name, "keep");

  const std::string longest(254, 'm');
  ASSERT_EQ(keyops::CreateContainer(*ctx_, longest.c_str()), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key_->binaries[0x6001].data()), 255), longest + '\0');
}

TEST_F(KeyContainerTest, DeleteClearsTheRecordsAndForgetsTheContainer) {
  key_->AddContainer("a", kKeySpecSignature, 1, 0x60, kAlgRsaSign, Certificate(300, 3));
  ctx_ = Build();
  key_->ClearLog();
  EXPECT_EQ(keyops::DeleteContainer(*ctx_, ""), kOk);
  EXPECT_EQ(keyops::DeleteContainer(*ctx_, "unknown"), kOk);
  EXPECT_EQ(key_->CountCommands(), 0u);

  ASSERT_EQ(keyops::DeleteContainer(*ctx_, "A"), kOk);
  EXPECT_EQ(Count(), 0u);
  for (uint16_t dir : {0x5032, 0x5061}) {
    FakeKey::Record r = Record(dir, 1);
    EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0);
  }
  EXPECT_EQ(keyops::FileId(Record(0x5032, 1).data() + 4), 0x6002);
  EXPECT_TRUE(hooks_.deleted.empty());
}

TEST_F(KeyContainerTest, CertificateIsWrittenInPiecesAndReadBackFromTheCache) {
  ASSERT_EQ(keyops::CreateContainer(*ctx_, "c"), kOk);
  ASSERT_EQ(keyops::GenRsaKeyPair(*ctx_, "c", kKeySpecExchange, 1024), kOk);
  const ByteBuffer cert = Certificate(1000, 5);
  ctx_->pinVerified = 1;
  key_->ClearLog();
  ASSERT_EQ(keyops::WriteCertificate(*ctx_, "c", kKeySpecExchange, cert.data(), 1000), kOk);
  EXPECT_EQ(ctx_->pinVerified.load(), 0);
  // 1000 bytes: seven pieces of 128 and one of 104, each after its own challenge.
  EXPECT_EQ(key_->CountIns(0x84), 8u);
  EXPECT_EQ(key_->protocolViolations, 0);
  EXPECT_EQ(ByteBuffer(key_->binaries[0x6311].begin(), key_->binaries[0x6311].begin() + 1000), cert);
  EXPECT_EQ(Record(0x5061, 0)[0], 0x08 | 0x20 | 0x40 | 0x80);

  key_->ClearLog();
  uint8_t out[2000];
  uint32_t n = 0;
  ASSERT_EQ(keyops::ReadCertificate(*ctx_, "C", kKeySpecExchange, out, sizeof out, &n), kOk);
  EXPECT_EQ(ByteBuffer(out, out + n), cert);
  EXPECT_EQ(key_->CountCommands(), 0u);
  EXPECT_EQ(keyops::ReadCertificate(*ctx_, "c", kKeySpecExchange, out, 999, &n), kScardInsufficientBuffer);
}

TEST_F(KeyContainerTest, CertificateLongerThanTheCacheIsRefusedUncut) {
  ASSERT_EQ(keyops::CreateContainer(*ctx_, "c"), kOk);
  ASSERT_EQ(keyops::GenRsaKeyPair(*ctx_, "c", kKeySpecSignature, 1024), kOk);
  const ByteBuffer cert = Certificate(2001, 6);
  key_->ClearLog();
  EXPECT_EQ(keyops::WriteCertificate(*ctx_, "c", kKeySpecSignature, cert.data(), 2001), kScardInvalidValue);
  EXPECT_EQ(keyops::WriteCertificate(*ctx_, "c", kKeySpecSignature, cert.data(), 0), kScardInvalidValue);
  EXPECT_EQ(key_->CountCommands(), 0u);
  ASSERT_EQ(keyops::WriteCertificate(*ctx_, "c", kKeySpecSignature, cert.data(), 2000), kOk);
}

TEST_F(KeyContainerTest, MissingContainerPairOrCertificateHaveTheirOwnStatus) {
  key_->AddContainer("sigonly", kKeySpecSignature, 0, 0x60, kAlgRsaSign);
  key_->AddContainer("nokey", kKeySpecSignature, 1, 0x00, 0);
  ctx_ = Build();
  uint8_t out[2000];
  uint32_t n;
  struct Case {
    const char* name;
    uint32_t spec;
    Status status;
  } cases[] = {
      {"sigonly", kKeySpecSignature, kScardNoSuchCertificate},
      {"missing", kKeySpecSignature, kScardNoKeyContainer},
      {"sigonly", kKeySpecExchange, kNoSuchKeyPair},
      {"nokey", kKeySpecSignature, kNoSuchKeyPair},  // the pair is not present
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyops::ReadCertificate(*ctx_, c.name, c.spec, out, sizeof out, &n), c.status) << c.name << c.spec;
    EXPECT_EQ(keyops::WriteCertificate(*ctx_, c.name, c.spec, out, 10),
              c.status == kScardNoSuchCertificate ? kOk : c.status)
        << c.name << c.spec;
  }
}

TEST_F(KeyContainerTest, GeneratedRsaPairIsRecordedOnKeyAndInTheModel) {
  ASSERT_EQ(keyops::CreateContainer(*ctx_, "c"), kOk);
  key_->hook = [](const ByteBuffer& c) -> std::optional<KeyAnswer> {
    if (c[1] == 0x46) return KeyAnswer{};
    return std::nullopt;
  };
  EXPECT_EQ(keyops::GenRsaKeyPair(*ctx_, "x", kKeySpecSignature, 2048), kScardNoKeyContainer);
  EXPECT_EQ(keyops::GenRsaKeyPair(*ctx_, "c", 7, 2048), kScardNoKeyContainer);
  key_->ClearLog();
  ASSERT_EQ(keyops::GenRsaKeyPair(*ctx_, "c", kKeySpecSignature, 2048), kOk);
  // 00 46 00 00 05, then public and private key files, then the size code of 2048 bits.
  EXPECT_EQ(key_->log[0], (ByteBuffer{0x00, 0x46, 0x00, 0x00, 0x05, 0x61, 0x01, 0x62, 0x01, 0x03}));
  FakeKey::Record r = Record(0x5032, 0);
  EXPECT_EQ(r[0], 0x68);
  EXPECT_EQ(r[2] << 8 | r[3], kAlgRsaSign);
  rec::ContainerInfo info = Info(0);
  EXPECT_EQ(info.sigKey, 1);
  EXPECT_EQ(info.sigKeyLength, 256u);
  EXPECT_EQ(info.sigAlg, kAlgRsaSign);
  EXPECT_EQ(info.exKey, 0);
  auto snapshot = ctx_->Containers().Snapshot();
  EXPECT_EQ(snapshot[0].pairs[0].privateSize, 2048u / 16 * 5);
}

TEST_F(KeyContainerTest, ExportedRsaKeyAlwaysHasExponent65537) {
  key_->AddContainer("c", kKeySpecExchange, 0, 0x60, kAlgRsaKeyx);
  key_->hook = [](const ByteBuffer& c) -> std::optional<KeyAnswer> {
    if (c[0] == 0x80 && c[1] == 0xD8) {
      ByteBuffer a = {0x00, 0x00, 0x00, 0x03};  // whatever the key says about its exponent
      for (int i = 0; i < 128; ++i) a.push_back(static_cast<uint8_t>(i));
      return KeyAnswer{a, 0x9000};
    }
    return std::nullopt;
  };
  ctx_ = Build();
  rec::RsaPublicKey pub{};
  ASSERT_EQ(keyops::ExportRsaPublicKey(*ctx_, "c", kKeySpecExchange, &pub), kOk);
  EXPECT_EQ(pub.bits, 1024u);
  EXPECT_EQ(pub.exponent, 65537u);
  EXPECT_EQ(pub.modulus[127], 127);
  EXPECT_EQ(key_->log[key_->log.size() - 1], (ByteBuffer{0x80, 0xD8, 0x61, 0x11, 0x00}));
}

TEST_F(KeyContainerTest, PinCipherKeyGoesOnlyToThePinKeyset) {
  uint8_t modulus[256];
  for (int i = 0; i < 256; ++i) modulus[i] = static_cast<uint8_t>(i + 1);
  key_->ClearLog();
  EXPECT_EQ(keyops::SetPinCipherKey(*ctx_, "some other keyset", modulus, 1024, 65537), kOk);
  EXPECT_EQ(keyops::SetPinCipherKey(*ctx_, keyops::kPinKeysetName, modulus, 248 * 8, 65537), kScardInvalidValue);
  EXPECT_EQ(key_->CountCommands(), 0u);

  ASSERT_EQ(keyops::SetPinCipherKey(*ctx_, "pelkorpin rsa enc default keyset", modulus, 1024, 65537), kOk);
  EXPECT_EQ(key_->records[0x5071][0][0], 0x00);
  EXPECT_EQ(key_->records[0x5071][0][1], 0x0C);
  EXPECT_EQ(key_->records[0x5071][0][2], 0xA4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key_->binaries[0x6402].data())), "pelkorpin rsa enc default keyset");
  const ByteBuffer& blob = key_->binaries[0x6401];
  EXPECT_EQ(ByteBuffer(blob.begin(), blob.begin() + 8), (ByteBuffer{0, 0, 0, 132, 0, 1, 0, 1}));
  EXPECT_EQ(ByteBuffer(blob.begin() + 8, blob.begin() + 136), ByteBuffer(modulus, modulus + 128));
  EXPECT_EQ(key_->protocolViolations, 0);

  // A name already stored is not written again.
  key_->ClearLog();
  ASSERT_EQ(keyops::SetPinCipherKey(*ctx_, keyops::kPinKeysetName, modulus, 1024, 3), kOk);
  for (const ByteBuffer& c : key_->log) EXPECT_FALSE(c[0] == 0x00 && c[1] == 0xD6) << ToHex(c);
}

TEST_F(KeyContainerTest, LabelIsWrittenNulPaddedAndBecomesTheContextsLabel) {
  ASSERT_EQ(keyops::SetLabel(*ctx_, "工资卡"), kOk);
  EXPECT_EQ(ctx_->Label(), "工资卡");
  ByteBuffer expected(64, 0);
  std::memcpy(expected.data(), "工资卡", std::strlen("工资卡"));
  EXPECT_EQ(key_->binaries[0x5004], expected);
  const std::string tooLong(65, 'L');
  EXPECT_EQ(keyops::SetLabel(*ctx_, tooLong.c_str()), kScardUnexpected);
  EXPECT_EQ(keyops::SetLabel(*ctx_, nullptr), kScardInvalidValue);
  EXPECT_EQ(ctx_->Label(), "工资卡");
  const std::string longest(64, 'L');
  EXPECT_EQ(keyops::SetLabel(*ctx_, longest.c_str()), kOk);
  EXPECT_EQ(ctx_->Label(), longest);
}

}  // namespace
}  // namespace qx::test
