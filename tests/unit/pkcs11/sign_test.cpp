// Signing and decryption with the key's private keys: what OpenSSL verifies, what a query costs (never
// a signature), and the per-operation login the key's forgetful PIN asks for.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "module_fixture.h"

namespace qxtest {
namespace {

using qx::rec::kRsaPrivateDecrypt;
using qx::rec::kRsaSign;

const std::vector<uint8_t> kData = {'p', 'a', 'y', ' ', '1', '0', '0', ' ', 'C', 'N', 'Y'};

bool Verifies(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

class SignTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    s_ = Open();
    ASSERT_EQ(Login(s_), CKR_OK);
    key_ = Object(s_, CKO_PRIVATE_KEY, "QXUKEY-RSA");
  }
  CK_RV Init(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{type, nullptr, 0};
    return f_->C_SignInit(s_, &m, key);
  }
  // One signature with its own context-specific login.
  std::vector<uint8_t> Sign(CK_MECHANISM_TYPE type, const std::vector<uint8_t>& data, bool multiPart = false) {
    EXPECT_EQ(Init(type, key_), CKR_OK);
    EXPECT_EQ(Login(s_, kPin, CKU_CONTEXT_SPECIFIC), CKR_OK);
    std::vector<uint8_t> sig(256);
    CK_ULONG n = sig.size();
    std::vector<uint8_t> in = data;
    if (multiPart) {
      EXPECT_EQ(f_->C_SignUpdate(s_, in.data(), 4), CKR_OK);
      EXPECT_EQ(f_->C_SignUpdate(s_, in.data() + 4, in.size() - 4), CKR_OK);
      EXPECT_EQ(f_->C_SignFinal(s_, sig.data(), &n), CKR_OK);
    } else {
      EXPECT_EQ(f_->C_Sign(s_, in.data(), in.size(), sig.data(), &n), CKR_OK);
    }
    sig.resize(n);
    return sig;
  }
  CK_SESSION_HANDLE s_ = 0;
  CK_OBJECT_HANDLE key_ = 0;
};

TEST_F(SignTest, EveryRsaMechanismsSignatureVerifiesOneShotAndInParts) {
  EVP_PKEY* pub = ScriptedManager::RsaKey(0).get();
  struct Case {
    CK_MECHANISM_TYPE mech;
    const EVP_MD* md;
  } cases[] = {{CKM_SHA1_RSA_PKCS, EVP_sha1()}, {CKM_SHA256_RSA_PKCS, EVP_sha256()},
               {CKM_SHA384_RSA_PKCS, EVP_sha384()}, {CKM_SHA512_RSA_PKCS, EVP_sha512()}};
  for (const Case& c : cases) {
    std::vector<uint8_t> one = Sign(c.mech, kData);
    EXPECT_TRUE(Verifies(pub, c.md, kData, one)) << c.mech;
    EXPECT_EQ(Sign(c.mech, kData, true), one) << c.mech;  // PKCS#1 v1.5 signatures are deterministic
  }
  // CKM_RSA_PKCS signs the DigestInfo the caller made.
  const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<uint8_t> info(prefix, prefix + sizeof prefix);
  info.resize(info.size() + SHA256_DIGEST_LENGTH);
  SHA256(kData.data(), kData.size(), info.data() + sizeof prefix);
  EXPECT_TRUE(Verifies(pub, EVP_sha256(), kData, Sign(CKM_RSA_PKCS, info)));
}

TEST_F(SignTest, AQueryOrAShortBufferNeverMakesTheKeySign) {
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  std::vector<uint8_t> data = kData;
  CK_ULONG n = 0;
  ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 128u);
  std::vector<uint8_t> sig(n);
  CK_ULONG small = 16;
  EXPECT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 128u);
  EXPECT_EQ(manager().Count(kRsaSign), 0);
  // The operation is still there, and the login's verification still unused.
  ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(manager().Count(kRsaSign), 1);
  EXPECT_TRUE(Verifies(ScriptedManager::RsaKey(0).get(), EVP_sha256(), kData, sig));
  // Multi-part: the same for C_SignFinal.
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  ASSERT_EQ(Login(s_, kPin, CKU_CONTEXT_SPECIFIC), CKR_OK);
  ASSERT_EQ(f_->C_SignUpdate(s_, data.data(), data.size()), CKR_OK);
  EXPECT_EQ(f_->C_SignFinal(s_, nullptr, &n), CKR_OK);
  small = 1;
  EXPECT_EQ(f_->C_SignFinal(s_, sig.data(), &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(manager().Count(kRsaSign), 1);
  ASSERT_EQ(f_->C_SignFinal(s_, sig.data(), &n), CKR_OK);
  EXPECT_TRUE(Verifies(ScriptedManager::RsaKey(0).get(), EVP_sha256(), kData, sig));
}

TEST_F(SignTest, ASignatureWithoutAVerificationOfItsOwnHasTheCustomerTypeThePinOnTheKeypad) {
  std::vector<uint8_t> data = kData, sig(128);
  CK_ULONG n = sig.size();
  // The login's own verification serves the first signature.
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(manager().pinLengths, std::vector<uint32_t>{8});
  // The key forgot it: the next one asks the keypad before the key signs.
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  n = sig.size();
  ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_TRUE(Verifies(ScriptedManager::RsaKey(0).get(), EVP_sha256(), kData, std::vector<uint8_t>(sig.begin(), sig.begin() + n)));
  EXPECT_EQ(manager().pinLengths, (std::vector<uint32_t>{8, 0}));
  // A context-specific login serves its operation: no keypad then.
  EXPECT_EQ(Login(s_, kPin, CKU_CONTEXT_SPECIFIC), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  ASSERT_EQ(Login(s_, kPin, CKU_CONTEXT_SPECIFIC), CKR_OK);
  n = sig.size();
  EXPECT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(manager().pinLengths, (std::vector<uint32_t>{8, 0, 8}));
  EXPECT_EQ(manager().Count(kRsaSign), 3);

  // A session that never logged in signs the same way.
  CK_SESSION_HANDLE other = Open();
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(other, &m, key_), CKR_OK);
  n = sig.size();
  EXPECT_EQ(f_->C_Sign(other, data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(manager().pinLengths, (std::vector<uint32_t>{8, 0, 8, 0}));
}

TEST_F(SignTest, AnOperationOutlivesALogoutAndLoginBetweenItsInitAndItsSignature) {
  std::vector<uint8_t> data = kData, sig(128);
  CK_ULONG n = sig.size();
  // As NSS does it for a key that asks for a context-specific login: out, and in on the keypad.
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
  ASSERT_EQ(Login(s_, nullptr), CKR_OK);
  ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(manager().pinLengths, (std::vector<uint32_t>{8, 0}));
  // A logout takes the operation's verification along: the signature asks the keypad.
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  ASSERT_EQ(Login(s_, kPin, CKU_CONTEXT_SPECIFIC), CKR_OK);
  ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
  n = sig.size();
  ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(manager().pinLengths, (std::vector<uint32_t>{8, 0, 8, 0}));
}

TEST_F(SignTest, AVerificationUsedUpElsewhereIsMadeAgainOnTheKeypadOnce) {
  // Another program signed with the key since our login.
  WithKeys([](std::vector<FakeKey>& keys) { keys[0].verified = false; });
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  std::vector<uint8_t> data = kData, sig(128);
  CK_ULONG n = sig.size();
  EXPECT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(manager().pinLengths, (std::vector<uint32_t>{8, 0}));
  EXPECT_EQ(manager().Count(kRsaSign), 2);
  // The key refuses even the keypad's verification: asked once, the answer stands.
  manager().Inject(kRsaSign, {Injected::Kind::kStatus, qx::kScardSecurityViolation, 0});
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  n = sig.size();
  EXPECT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(manager().pinLengths, (std::vector<uint32_t>{8, 0, 0}));
  CK_ULONG none = 0;
  EXPECT_EQ(f_->C_Sign(s_, data.data(), data.size(), nullptr, &none), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SignTest, TheKeypadsCancelKeyEndsTheSignatureAndTheNextOneAsksAgain) {
  std::vector<uint8_t> data = kData, sig(128);
  CK_ULONG n = sig.size();
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
  WithKeys([this](std::vector<FakeKey>&) { manager().keypadResult = qx::kScardCancelledByUser; });
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  n = sig.size();
  EXPECT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_FUNCTION_CANCELED);
  EXPECT_EQ(manager().Count(kRsaSign), 1);
  WithKeys([this](std::vector<FakeKey>&) { manager().keypadResult = qx::kOk; });
  ASSERT_EQ(Init(CKM_SHA256_RSA_PKCS, key_), CKR_OK);
  n = sig.size();
  EXPECT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(manager().pinLengths, (std::vector<uint32_t>{8, 0, 0}));
}

TEST_F(SignTest, Sm2SignsAPreparedDigestAsRAndS) {
  CK_OBJECT_HANDLE sm2 = Object(s_, CKO_PRIVATE_KEY, "QXUKEY-SM2");
  std::vector<uint8_t> digest(32, 0x5A), sig(64);
  ASSERT_EQ(Init(qx::p11::kMechSm2SignDigest, sm2), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(f_->C_Sign(s_, digest.data(), digest.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 64u);
  ASSERT_EQ(f_->C_Sign(s_, digest.data(), digest.size(), sig.data(), &n), CKR_OK);
  uint8_t expected[SHA512_DIGEST_LENGTH];  // what the scripted key answers for r || s
  SHA512(digest.data(), digest.size(), expected);
  EXPECT_EQ(sig, std::vector<uint8_t>(expected, expected + 64));
}

TEST_F(SignTest, InputTheKeyCannotSignIsRefusedAtOnceAndUsesUpNothing) {
  struct Case {
    CK_MECHANISM_TYPE mech;
    const char* label;
    size_t length;
    bool query;
  } cases[] = {{CKM_RSA_PKCS, "QXUKEY-RSA", 0, false},           {CKM_RSA_PKCS, "QXUKEY-RSA", 0, true},
               {CKM_RSA_PKCS, "QXUKEY-RSA", 128 - 10, false},    {CKM_RSA_PKCS, "QXUKEY-RSA", 128 - 10, true},
               {qx::p11::kMechSm2SignDigest, "QXUKEY-SM2", 0, false}, {qx::p11::kMechSm2SignDigest, "QXUKEY-SM2", 31, false},
               {qx::p11::kMechSm2SignDigest, "QXUKEY-SM2", 33, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(Init(c.mech, Object(s_, CKO_PRIVATE_KEY, c.label)), CKR_OK);
    std::vector<uint8_t> data(c.length, 1), sig(128);
    CK_ULONG n = sig.size();
    EXPECT_EQ(f_->C_Sign(s_, data.data(), data.size(), c.query ? nullptr : sig.data(), &n), CKR_DATA_LEN_RANGE)
        << c.length << (c.query ? " bytes, length query" : " bytes");
    EXPECT_EQ(f_->C_SignFinal(s_, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  }
  // In parts: nothing collected is nothing to sign.
  ASSERT_EQ(Init(CKM_RSA_PKCS, key_), CKR_OK);
  ASSERT_EQ(f_->C_SignUpdate(s_, nullptr, 0), CKR_OK);
  std::vector<uint8_t> sig(128);
  CK_ULONG n = sig.size();
  EXPECT_EQ(f_->C_SignFinal(s_, sig.data(), &n), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(manager().Count(kRsaSign) + manager().Count(qx::rec::kEccSign), 0);
  // The login's verification is still there for the next signature: no keypad.
  std::vector<uint8_t> digestInfo(51, 0x30);
  ASSERT_EQ(Init(CKM_RSA_PKCS, key_), CKR_OK);
  n = sig.size();
  EXPECT_EQ(f_->C_Sign(s_, digestInfo.data(), digestInfo.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(manager().pinLengths, std::vector<uint32_t>{8});
}

std::vector<uint8_t> EncryptFor(EVP_PKEY* key, const std::vector<uint8_t>& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::vector<uint8_t> out(EVP_PKEY_get_size(key));
  size_t n = out.size();
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  out.resize(n);
  return out;
}

TEST_F(SignTest, TheExchangeKeyDecryptsWhatOpensslEncrypted) {
  CK_OBJECT_HANDLE ex = Object(s_, CKO_PRIVATE_KEY, "QXUKEY-RSA exchange");
  std::vector<uint8_t> cipher = EncryptFor(ScriptedManager::RsaKey(1).get(), kData);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_DecryptInit(s_, &m, ex), CKR_OK);
  ASSERT_EQ(Login(s_, kPin, CKU_CONTEXT_SPECIFIC), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(f_->C_Decrypt(s_, cipher.data(), cipher.size(), nullptr, &n), CKR_OK);
  EXPECT_GE(n, kData.size());
  EXPECT_EQ(manager().Count(kRsaPrivateDecrypt), 0);
  // A buffer too short for the plain text: its exact length, and the next call gets it without asking
  // the key again.
  std::vector<uint8_t> plain(4);
  n = plain.size();
  ASSERT_EQ(f_->C_Decrypt(s_, cipher.data(), cipher.size(), plain.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, kData.size());
  plain.resize(n);
  ASSERT_EQ(f_->C_Decrypt(s_, cipher.data(), cipher.size(), plain.data(), &n), CKR_OK);
  EXPECT_EQ(plain, kData);
  EXPECT_EQ(manager().Count(kRsaPrivateDecrypt), 1);

  // Cipher text that is not the key's, or not one block.
  ASSERT_EQ(f_->C_DecryptInit(s_, &m, ex), CKR_OK);
  std::vector<uint8_t> junk(128, 0x42), out(128);
  n = out.size();
  EXPECT_EQ(f_->C_Decrypt(s_, junk.data(), junk.size(), out.data(), &n), CKR_ENCRYPTED_DATA_INVALID);
  ASSERT_EQ(f_->C_DecryptInit(s_, &m, ex), CKR_OK);
  n = out.size();
  EXPECT_EQ(f_->C_Decrypt(s_, junk.data(), 100, out.data(), &n), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST_F(SignTest, MechanismsAndKeysMustFit) {
  CK_OBJECT_HANDLE sm2 = Object(s_, CKO_PRIVATE_KEY, "QXUKEY-SM2");
  CK_OBJECT_HANDLE pub = Object(s_, CKO_PUBLIC_KEY, "QXUKEY-RSA");
  CK_OBJECT_HANDLE cert = Object(s_, CKO_CERTIFICATE, "QXUKEY-RSA");
  CK_ULONG saltLength = 32;
  struct Case {
    const char* what;
    CK_MECHANISM mech;
    CK_OBJECT_HANDLE key;
    bool decrypt;
    CK_RV rv;
  } cases[] = {
      {"PSS: the key pads only PKCS#1 v1.5", {CKM_SHA256_RSA_PKCS_PSS, nullptr, 0}, key_, false, CKR_MECHANISM_INVALID},
      {"raw RSA", {CKM_RSA_X_509, nullptr, 0}, key_, false, CKR_MECHANISM_INVALID},
      {"a hashing mechanism decrypts nothing", {CKM_SHA256_RSA_PKCS, nullptr, 0}, key_, true, CKR_MECHANISM_INVALID},
      {"parameters where none belong", {CKM_RSA_PKCS, &saltLength, sizeof saltLength}, key_, false,
       CKR_MECHANISM_PARAM_INVALID},
      {"RSA with the SM2 key", {CKM_SHA256_RSA_PKCS, nullptr, 0}, sm2, false, CKR_KEY_TYPE_INCONSISTENT},
      {"SM2 with an RSA key", {qx::p11::kMechSm2SignDigest, nullptr, 0}, key_, false, CKR_KEY_TYPE_INCONSISTENT},
      {"decrypting with a signature key", {CKM_RSA_PKCS, nullptr, 0}, key_, true, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"signing with a public key", {CKM_RSA_PKCS, nullptr, 0}, pub, false, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"signing with a certificate", {CKM_RSA_PKCS, nullptr, 0}, cert, false, CKR_KEY_HANDLE_INVALID},
      {"no such key", {CKM_RSA_PKCS, nullptr, 0}, 0xDEAD, false, CKR_KEY_HANDLE_INVALID},
  };
  for (Case& c : cases) {
    CK_RV rv = c.decrypt ? f_->C_DecryptInit(s_, &c.mech, c.key) : f_->C_SignInit(s_, &c.mech, c.key);
    EXPECT_EQ(rv, c.rv) << c.what;
  }
  // None of them left an operation behind.
  EXPECT_EQ(Init(CKM_RSA_PKCS, key_), CKR_OK);
  EXPECT_EQ(Init(CKM_RSA_PKCS, key_), CKR_OPERATION_ACTIVE);
}

}  // namespace
}  // namespace qxtest
