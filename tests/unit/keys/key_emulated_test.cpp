// Key operations against the emulated key, checked with OpenSSL where a key pair is involved.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <thread>

#include "keys/key_operations.h"
#include "keys/key_ops_common.h"
#include "key_emu_support.h"

namespace qx::test {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;


Pkey RsaPublicKey(const rec::RsaPublicKey& pub) {
  BIGNUM* n = BN_bin2bn(pub.modulus, static_cast<int>(pub.bits / 8), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, pub.exponent);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Pkey(key, EVP_PKEY_free);
}

Pkey Sm2PublicKey(const uint8_t x[32], const uint8_t y[32]) {
  uint8_t point[65] = {0x04};
  std::memcpy(point + 1, x, 32);
  std::memcpy(point + 33, y, 32);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point), OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  return Pkey(key, EVP_PKEY_free);
}

bool VerifyRsaSha256(EVP_PKEY* key, const ByteBuffer& message, const uint8_t* sig, size_t n) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), sig, n, message.data(), message.size()) == 1;
}

bool VerifySm2Digest(EVP_PKEY* key, const uint8_t digest[32], const rec::EccPoint& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.first, 32, nullptr), BN_bin2bn(rs.second, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), digest, 32) == 1;
  OPENSSL_free(der);
  return ok;
}

// The DigestInfo of SHA-256 over message, as a client hands it to the key for a PKCS #1 signature.
ByteBuffer DigestInfo(const ByteBuffer& message) {
  ByteBuffer out = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  uint8_t hash[32];
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), hash, &n, EVP_sha256(), nullptr);
  out.insert(out.end(), hash, hash + 32);
  return out;
}

std::string CommonName(const KeyPairEntry& pair) {
  const uint8_t* p = pair.certificate;
  X509* cert = d2i_X509(nullptr, &p, pair.certificateLength);
  if (cert == nullptr) return "(not a certificate)";
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

class KeyEmulatedTest : public EmuKeyFixture {
 protected:
  void SetUp() override { ctx_ = Build(); }
  Status Verify() {
    uint32_t tries = 0;
    return keyops::VerifyPin(*ctx_, reinterpret_cast<const uint8_t*>(kEmuPin),
                             static_cast<uint32_t>(std::strlen(kEmuPin)), &tries);
  }
  std::shared_ptr<CKeyContext> ctx_;
};

TEST_F(KeyEmulatedTest, InitialReadFillsTextsAndModelOfAKeyWithTwoContainersAndThreeCertificates) {
  EXPECT_EQ(ctx_->Label(), kEmuLabel);
  uint8_t serial[260] = {};
  uint32_t n = 0;
  ASSERT_EQ(keyops::ReadKeyData(*ctx_, 0, serial, sizeof serial, &n), kOk);
  EXPECT_FALSE(ctx_->SerialText().empty());
  const char* text = reinterpret_cast<const char*>(serial);
  EXPECT_EQ(ctx_->SerialText(), std::string(text, strnlen(text, n)));

  auto containers = ctx_->Containers().Snapshot();
  ASSERT_EQ(containers.size(), 2u);
  EXPECT_STREQ(containers[0].name, emu::kRsaContainerName);
  EXPECT_EQ(containers[0].index, 0u);
  EXPECT_STREQ(containers[1].name, emu::kSm2ContainerName);
  EXPECT_EQ(containers[1].index, 1u);
  ASSERT_EQ(containers[0].pairs.size(), 2u);
  ASSERT_EQ(containers[1].pairs.size(), 1u);

  struct Expect {
    const KeyPairEntry& pair;
    uint32_t spec;
    uint16_t algorithm;
    std::string cn;
  } expects[] = {
      {containers[0].pairs[0], kKeySpecSignature, kAlgRsaSign, std::string(kEmuLabel) + " Signature"},
      {containers[0].pairs[1], kKeySpecExchange, kAlgRsaKeyx, std::string(kEmuLabel) + " Exchange"},
      {containers[1].pairs[0], kKeySpecSignature, kAlgEccSign, std::string(kEmuLabel) + " SM2 Signature"},
  };
  for (const Expect& e : expects) {
    EXPECT_EQ(e.pair.keySpec, e.spec);
    EXPECT_EQ(e.pair.algorithm, e.algorithm);
    EXPECT_TRUE(e.pair.present && e.pair.certificatePresent);
    EXPECT_GT(e.pair.certificateLength, 4u);
    EXPECT_EQ(CommonName(e.pair), e.cn);
  }
  uint8_t dir[2];
  ctx_->Containers().DirectoryId(0, dir);
  EXPECT_EQ(keyops::FileId(dir), 0x5032);  // what the key's directory index names
}

TEST_F(KeyEmulatedTest, RsaSignatureVerifiesWithTheExportedKeyAndUsesUpThePin) {
  rec::RsaPublicKey pub{};
  ASSERT_EQ(keyops::ExportRsaPublicKey(*ctx_, emu::kRsaContainerName, kKeySpecSignature, &pub), kOk);
  EXPECT_EQ(pub.bits, 2048u);
  Pkey key = RsaPublicKey(pub);
  ASSERT_TRUE(key);

  const ByteBuffer message = {'p', 'a', 'y', ' ', '1', '0', '0'};
  const ByteBuffer info = DigestInfo(message);
  uint8_t sig[keyops::kRsaOutputCapacity];
  uint32_t n = 0;
  EXPECT_EQ(keyops::RsaSign(*ctx_, emu::kRsaContainerName, kKeySpecSignature, info.data(), 51, sig, sizeof sig, &n),
            kScardSecurityViolation);
  ASSERT_EQ(Verify(), kOk);
  ASSERT_EQ(keyops::RsaSign(*ctx_, emu::kRsaContainerName, kKeySpecSignature, info.data(), 51, sig, sizeof sig, &n),
            kOk);
  ASSERT_EQ(n, 256u);
  EXPECT_TRUE(VerifyRsaSha256(key.get(), message, sig, n));
  EXPECT_EQ(ctx_->pinVerified.load(), 0);

  // The key recovers the signed block with the public key.
  uint8_t recovered[keyops::kRsaOutputCapacity];
  uint32_t m = 0;
  ASSERT_EQ(keyops::RsaVerify(*ctx_, emu::kRsaContainerName, kKeySpecSignature, sig, n, recovered, sizeof recovered,
                              &m),
            kOk);
  EXPECT_EQ(ByteBuffer(recovered, recovered + m), info);
}

TEST_F(KeyEmulatedTest, RsaEncryptionRoundTripsThroughTheKey) {
  rec::RsaPublicKey pub{};
  ASSERT_EQ(keyops::ExportRsaPublicKey(*ctx_, emu::kRsaContainerName, kKeySpecExchange, &pub), kOk);
  Pkey key = RsaPublicKey(pub);
  const ByteBuffer secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Encrypted outside the key with the exported key, deciphered inside it.
  PkeyCtx enc(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  uint8_t cipher[256];
  size_t clen = sizeof cipher;
  ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), cipher, &clen, secret.data(), secret.size()), 1);
  ASSERT_EQ(Verify(), kOk);
  uint8_t plain[keyops::kRsaOutputCapacity];
  uint32_t n = 0;
  ASSERT_EQ(keyops::RsaPrivateDecrypt(*ctx_, emu::kRsaContainerName, kKeySpecExchange, cipher,
                                      static_cast<uint32_t>(clen), plain, sizeof plain, &n),
            kOk);
  EXPECT_EQ(ByteBuffer(plain, plain + n), secret);

  // And the key's own encryption comes back through its decryption.
  uint8_t again[keyops::kRsaOutputCapacity];
  uint32_t m = 0;
  ASSERT_EQ(keyops::RsaPublicEncrypt(*ctx_, emu::kRsaContainerName, kKeySpecExchange, secret.data(), 16, again,
                                     sizeof again, &m),
            kOk);
  ASSERT_EQ(m, 256u);
  ASSERT_EQ(keyops::RsaPrivateDecrypt(*ctx_, emu::kRsaContainerName, kKeySpecExchange, again, m, plain, sizeof plain,
                                      &n),
            kOk);
  EXPECT_EQ(ByteBuffer(plain, plain + n), secret);
}

TEST_F(KeyEmulatedTest, RsaInputsBeyondTheirFieldAreRefusedUnsent) {
  uint8_t big[keyops::kRsaInputMax + 1] = {};
  uint8_t out[keyops::kRsaOutputCapacity];
  uint32_t n = 0;
  EXPECT_EQ(keyops::RsaPublicEncrypt(*ctx_, emu::kRsaContainerName, kKeySpecExchange, big, sizeof big, out,
                                     sizeof out, &n),
            kScardInvalidValue);
  // No input at all is out of range as well.
  EXPECT_EQ(keyops::RsaSign(*ctx_, emu::kRsaContainerName, kKeySpecSignature, big, 0, out, sizeof out, &n),
            kScardInvalidValue);
  EXPECT_EQ(keyops::RsaSign(*ctx_, emu::kSm2ContainerName, kKeySpecExchange, big, 10, out, sizeof out, &n),
            kNoSuchKeyPair);
}

TEST_F(KeyEmulatedTest, NewContainerWithGeneratedRsaKeySignsVerifiably) {
  ASSERT_EQ(keyops::CreateContainer(*ctx_, "fresh"), kOk);
  ASSERT_EQ(Verify(), kOk);
  ASSERT_EQ(keyops::GenRsaKeyPair(*ctx_, "fresh", kKeySpecSignature, 1024), kOk);
  rec::ContainerInfo info{};
  ASSERT_EQ(keyops::EnumContainers(*ctx_, 0, 0, &info), kOk);
  EXPECT_STREQ(info.name, "fresh");
  EXPECT_EQ(info.sigKey, 1);
  EXPECT_EQ(info.sigKeyLength, 128u);
  rec::RsaPublicKey pub{};
  ASSERT_EQ(keyops::ExportRsaPublicKey(*ctx_, "fresh", kKeySpecSignature, &pub), kOk);
  EXPECT_EQ(pub.bits, 1024u);
  Pkey key = RsaPublicKey(pub);
  const ByteBuffer message = {'x'};
  const ByteBuffer digestInfo = DigestInfo(message);
  uint8_t sig[keyops::kRsaOutputCapacity];
  uint32_t n = 0;
  ASSERT_EQ(keyops::RsaSign(*ctx_, "fresh", kKeySpecSignature, digestInfo.data(), 51, sig, sizeof sig, &n), kOk);
  EXPECT_TRUE(VerifyRsaSha256(key.get(), message, sig, n));

  // A fresh read of the key finds the new container in the first slot with its pair.
  auto again = Build();
  auto containers = again->Containers().Snapshot();
  ASSERT_GE(containers.size(), 1u);
  EXPECT_STREQ(containers[0].name, "fresh");
  EXPECT_EQ(containers[0].index, 0u);
  EXPECT_TRUE(containers[0].pairs[0].present);
  EXPECT_EQ(containers[0].pairs[0].algorithm, kAlgRsaSign);
}

TEST_F(KeyEmulatedTest, GeneratedSm2KeySignsEncryptsAndDecrypts) {
  ASSERT_EQ(keyops::CreateContainer(*ctx_, "sm2"), kOk);
  ASSERT_EQ(Verify(), kOk);
  ASSERT_EQ(keyops::GenEccKeyPair(*ctx_, "sm2", kKeySpecExchange), kOk);
  rec::EccPoint pub{};
  ASSERT_EQ(keyops::ExportEccPublicKey(*ctx_, "sm2", kKeySpecExchange, &pub), kOk);
  EXPECT_EQ(pub.bits, 256u);
  auto containers = ctx_->Containers().Snapshot();
  EXPECT_EQ(std::memcmp(containers[0].pairs[1].eccX, pub.first, 32), 0);
  EXPECT_EQ(containers[0].pairs[1].algorithm, kAlgEccKeyx);
  Pkey key = Sm2PublicKey(pub.first, pub.second);
  ASSERT_TRUE(key);

  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 5);
  rec::EccPoint sig{};
  ASSERT_EQ(keyops::EccSign(*ctx_, "sm2", kKeySpecExchange, digest, 32, &sig), kOk);
  EXPECT_TRUE(VerifySm2Digest(key.get(), digest, sig));
  EXPECT_EQ(ctx_->pinVerified.load(), 0);

  uint8_t verdict = 9;
  ASSERT_EQ(keyops::EccVerify(*ctx_, "sm2", kKeySpecExchange, 256, digest, sig.first, sig.second, &verdict), kOk);
  EXPECT_EQ(verdict, 1);
  digest[0] ^= 1;
  ASSERT_EQ(keyops::EccVerify(*ctx_, "sm2", kKeySpecExchange, 256, digest, sig.first, sig.second, &verdict), kOk);
  EXPECT_EQ(verdict, 0);

  const ByteBuffer plain = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'd', 'a', 't', 'a'};
  rec::EccCipher cipher{};
  ASSERT_EQ(keyops::EccEncrypt(*ctx_, "sm2", kKeySpecExchange, plain.data(), 11, &cipher), kOk);
  EXPECT_EQ(cipher.cipherLength, 11u);
  ASSERT_EQ(Verify(), kOk);
  uint8_t out[256];
  uint32_t n = 0;
  ASSERT_EQ(keyops::EccDecrypt(*ctx_, "sm2", kKeySpecExchange, cipher, out, sizeof out, &n), kOk);
  EXPECT_EQ(ByteBuffer(out, out + n), plain);
}

TEST_F(KeyEmulatedTest, Sm2EncryptionAndDecryptionTakeTheLargestInputsOneCommandCarries) {
  ASSERT_EQ(keyops::CreateContainer(*ctx_, "sm2"), kOk);
  ASSERT_EQ(Verify(), kOk);
  ASSERT_EQ(keyops::GenEccKeyPair(*ctx_, "sm2", kKeySpecExchange), kOk);
  ByteBuffer plain(243);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 3 + 1);
  rec::EccCipher cipher{};
  EXPECT_EQ(keyops::EccEncrypt(*ctx_, "sm2", kKeySpecExchange, plain.data(), 243, &cipher), kScardInvalidValue);
  ASSERT_EQ(keyops::EccEncrypt(*ctx_, "sm2", kKeySpecExchange, plain.data(), 242, &cipher), kOk);
  EXPECT_EQ(cipher.cipherLength, 242u);

  // C1 and C3 travel in front of the cipher text, so the decryption command holds 142 bytes of it.
  ASSERT_EQ(keyops::EccEncrypt(*ctx_, "sm2", kKeySpecExchange, plain.data(), 143, &cipher), kOk);
  uint8_t out[256];
  uint32_t n = 0;
  EXPECT_EQ(keyops::EccDecrypt(*ctx_, "sm2", kKeySpecExchange, cipher, out, sizeof out, &n), kScardInvalidValue);
  ASSERT_EQ(keyops::EccEncrypt(*ctx_, "sm2", kKeySpecExchange, plain.data(), 142, &cipher), kOk);
  ASSERT_EQ(keyops::EccDecrypt(*ctx_, "sm2", kKeySpecExchange, cipher, out, sizeof out, &n), kOk);
  EXPECT_EQ(ByteBuffer(out, out + n), ByteBuffer(plain.begin(), plain.begin() + 142));
}

TEST_F(KeyEmulatedTest, ImportedSm2KeyPairSignsForItsOwnPublicKey) {
  PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(gen.get()), 1);
  ASSERT_EQ(EVP_PKEY_keygen(gen.get(), &raw), 1);
  Pkey mine(raw, EVP_PKEY_free);
  BIGNUM *d = nullptr, *x = nullptr, *y = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(mine.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(mine.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(mine.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y), 1);
  uint8_t dd[32], xx[32], yy[32];
  BN_bn2binpad(d, dd, 32);
  BN_bn2binpad(x, xx, 32);
  BN_bn2binpad(y, yy, 32);
  BN_clear_free(d);
  BN_free(x);
  BN_free(y);

  ASSERT_EQ(keyops::CreateContainer(*ctx_, "imported"), kOk);
  ASSERT_EQ(keyops::ImportEccKeyPair(*ctx_, "imported", kKeySpecSignature, 257, xx, yy, dd), kScardInvalidValue);
  ASSERT_EQ(keyops::ImportEccKeyPair(*ctx_, "imported", kKeySpecSignature, 256, xx, yy, dd), kOk);
  rec::EccPoint pub{};
  ASSERT_EQ(keyops::ExportEccPublicKey(*ctx_, "imported", kKeySpecSignature, &pub), kOk);
  EXPECT_EQ(std::memcmp(pub.first, xx, 32), 0);
  EXPECT_EQ(std::memcmp(pub.second, yy, 32), 0);
  ASSERT_EQ(Verify(), kOk);
  uint8_t digest[32] = {0xAB};
  rec::EccPoint sig{};
  ASSERT_EQ(keyops::EccSign(*ctx_, "imported", kKeySpecSignature, digest, 32, &sig), kOk);
  EXPECT_TRUE(VerifySm2Digest(mine.get(), digest, sig));
}

TEST_F(KeyEmulatedTest, EccOperationsNeedTheContainerAndThePair) {
  uint8_t digest[32] = {};
  rec::EccPoint p{};
  uint8_t verdict;
  EXPECT_EQ(keyops::ExportEccPublicKey(*ctx_, "nothing", kKeySpecSignature, &p), kScardNoKeyContainer);
  EXPECT_EQ(keyops::EccSign(*ctx_, emu::kSm2ContainerName, kKeySpecExchange, digest, 32, &p), kNoSuchKeyPair);
  EXPECT_EQ(keyops::GenEccKeyPair(*ctx_, emu::kSm2ContainerName, kKeySpecExchange), kScardNoKeyContainer);
  EXPECT_EQ(keyops::EccVerify(*ctx_, emu::kSm2ContainerName, kKeySpecSignature, 264, digest, digest, digest, &verdict),
            kScardInvalidValue);
}

TEST_F(KeyEmulatedTest, KeypadPinWithOneMistakeIsRetriedAfterTheCustomerAgrees) {
  clock_.Type("11112222");
  clock_.Type(kEmuPin);
  ui_.answers = {true};
  uint32_t tries = 0;
  ASSERT_EQ(keyops::VerifyPin(*ctx_, nullptr, 0, &tries), kOk);
  ASSERT_EQ(ui_.infos.size(), 1u);
  EXPECT_EQ(ui_.infos[0].text, "您的PIN码输入有误，还有5次机会，\r\n请核对后重新输入");
  EXPECT_EQ(ui_.prompts, (std::vector<int>{kPromptVerifyPin, kPromptVerifyPin}));
  uint8_t info0, left, changed;
  ASSERT_EQ(keyops::GetPinInfo(*ctx_, &info0, &left, &changed), kOk);
  EXPECT_EQ(left, 6);
  EXPECT_EQ(changed, 1);
}

TEST_F(KeyEmulatedTest, CancelledKeypadEntryEndsTheVerification) {
  clock_.Type("");
  uint32_t tries = 0;
  EXPECT_EQ(keyops::VerifyPin(*ctx_, nullptr, 0, &tries), kScardCancelledByUser);
  EXPECT_TRUE(ui_.infos.empty());
  EXPECT_EQ(ui_.open, 0);
}

TEST_F(KeyEmulatedTest, CertificatesWrittenInPiecesAreReadBackAfterARestart) {
  ByteBuffer cert(1555);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 3);
  cert[0] = 0x30;
  cert[1] = 0x82;
  cert[2] = static_cast<uint8_t>((cert.size() - 4) >> 8);
  cert[3] = static_cast<uint8_t>(cert.size() - 4);
  ASSERT_EQ(Verify(), kOk);
  ASSERT_EQ(keyops::WriteCertificate(*ctx_, emu::kRsaContainerName, kKeySpecExchange, cert.data(), 1555), kOk);
  auto again = Build();
  uint8_t out[2000];
  uint32_t n = 0;
  ASSERT_EQ(keyops::ReadCertificate(*again, emu::kRsaContainerName, kKeySpecExchange, out, sizeof out, &n), kOk);
  EXPECT_EQ(ByteBuffer(out, out + n), cert);
}

TEST_F(KeyEmulatedTest, ScreenLineOfSeventeenBytesIsRefusedAndSixteenAreShown) {
  const uint8_t text[17] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q'};
  EXPECT_EQ(keyops::ShowTextLine(*ctx_, text, 17, 0), kRefused);
  std::vector<uint8_t> before = key_->ScreenPixels();
  EXPECT_EQ(std::count(before.begin(), before.end(), 1), 0);
  ASSERT_EQ(keyops::ShowTextLine(*ctx_, text, 16, 1), kOk);
  std::vector<uint8_t> after = key_->ScreenPixels();
  // Line 1 covers rows 16 to 31; nothing else lights up.
  size_t inLine = 0, outside = 0;
  for (size_t row = 0; row < 64; ++row)
    for (size_t col = 0; col < 128; ++col) (row >= 16 && row < 32 ? inLine : outside) += after[row * 128 + col];
  EXPECT_GT(inLine, 100u);
  EXPECT_EQ(outside, 0u);
}

TEST_F(KeyEmulatedTest, TransactionIsConfirmedOnTheKey) {
  const std::string doc =
      "<SignData><TradeType name=\"Transfer\"/><Fields><F name=\"To:\">Alice</F></Fields></SignData>";
  clock_.PressWhenArmed(emu::Button::kConfirm);
  Status r = keyops::ShowTransaction(*ctx_, reinterpret_cast<const uint8_t*>(doc.data()),
                                     static_cast<uint32_t>(doc.size()));
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(ui_.prompts, std::vector<int>{kPromptTransaction});
}

TEST_F(KeyEmulatedTest, AfterAPinChangeTheOldPinIsNoLongerTakenAsVerified) {
  ASSERT_EQ(Verify(), kOk);
  const std::string newPin = "13572468";
  uint32_t tries = 0;
  ASSERT_EQ(keyops::ChangePin(*ctx_, reinterpret_cast<const uint8_t*>(kEmuPin),
                              static_cast<uint32_t>(std::strlen(kEmuPin)),
                              reinterpret_cast<const uint8_t*>(newPin.data()), static_cast<uint32_t>(newPin.size()),
                              &tries),
            kOk);
  EXPECT_EQ(Verify(), kScardInvalidChv);
  EXPECT_EQ(keyops::VerifyPin(*ctx_, reinterpret_cast<const uint8_t*>(newPin.data()),
                              static_cast<uint32_t>(newPin.size()), &tries),
            kOk);
}

TEST_F(KeyEmulatedTest, TwoThreadsOnOneKeyNeverInterleaveTheirSequences) {
  ASSERT_EQ(Verify(), kOk);
  auto second = Build();  // a second context stands for another process on the same key
  std::atomic<int> failures{0};
  auto work = [&](std::shared_ptr<CKeyContext> ctx, uint8_t seed) {
    ByteBuffer cert(300, seed);
    cert[0] = 0x30;
    cert[1] = 0x82;
    cert[2] = 0x01;
    cert[3] = 0x28;
    for (int i = 0; i < 15; ++i) {
      uint8_t out[2000], random[32];
      uint32_t n = 0;
      const uint32_t spec = seed == 1 ? kKeySpecSignature : kKeySpecExchange;
      if (keyops::WriteCertificate(*ctx, emu::kRsaContainerName, spec, cert.data(), 300) != kOk) ++failures;
      if (keyops::GetRandom(*ctx, 32, random, sizeof random, &n) != kOk) ++failures;
      uint8_t info0, tries, changed;
      if (keyops::GetPinInfo(*ctx, &info0, &tries, &changed) != kOk || changed != 1) ++failures;
      if (keyops::ReadCertificate(*ctx, emu::kRsaContainerName, spec, out, sizeof out, &n) != kOk ||
          ByteBuffer(out, out + n) != cert)
        ++failures;
    }
  };
  std::thread a(work, ctx_, 1);
  std::thread b(work, second, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Both certificates are on the key as written, each in its own file.
  auto fresh = Build();
  auto containers = fresh->Containers().Snapshot();
  ASSERT_EQ(containers[0].pairs.size(), 2u);
  EXPECT_EQ(containers[0].pairs[0].certificate[5], 1);
  EXPECT_EQ(containers[0].pairs[1].certificate[5], 2);
}

}  // namespace
}  // namespace qx::test
