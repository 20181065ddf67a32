// The token's objects: each key pair's private key, public key and certificate share one CKA_ID, the
// attributes say what the key holds, and attribute reads follow the standard's rules.
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <algorithm>

#include "module_fixture.h"

namespace qxtest {
namespace {

std::vector<uint8_t> Der(int (*i2d)(const X509_NAME*, unsigned char**), const X509_NAME* name) {
  unsigned char* p = nullptr;
  int n = i2d(name, &p);
  std::vector<uint8_t> out(p, p + n);
  OPENSSL_free(p);
  return out;
}

CK_ULONG Ulong(const std::vector<uint8_t>& v) {
  CK_ULONG x = 0;
  if (v.size() == sizeof x) std::memcpy(&x, v.data(), sizeof x);
  return x;
}
bool Bool(const std::vector<uint8_t>& v) { return v.size() == 1 && v[0] == CK_TRUE; }

class Objects : public ModuleTest {};

TEST_F(Objects, EachPairsThreeObjectsShareAnIdAndThePairsOfAContainerDiffer) {
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s), CKR_OK);
  struct Pair {
    const char* label;
  } pairs[] = {{"QXUKEY-RSA"}, {"QXUKEY-RSA exchange"}, {"QXUKEY-SM2"}};
  std::vector<std::vector<uint8_t>> ids;
  for (const Pair& p : pairs) {
    std::vector<uint8_t> id = Attr(s, Object(s, CKO_CERTIFICATE, p.label), CKA_ID);
    ASSERT_FALSE(id.empty()) << p.label;
    EXPECT_EQ(Attr(s, Object(s, CKO_PUBLIC_KEY, p.label), CKA_ID), id) << p.label;
    EXPECT_EQ(Attr(s, Object(s, CKO_PRIVATE_KEY, p.label), CKA_ID), id) << p.label;
    EXPECT_EQ(Find(s, {{CKA_ID, id.data(), id.size()}}).size(), 3u) << p.label;
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
}

TEST_F(Objects, CertificateAttributesAreThoseOfItsDer) {
  CK_SESSION_HANDLE s = Open();
  std::vector<uint8_t> der;
  WithKeys([&](std::vector<FakeKey>& keys) { der = keys[0].containers[0].sig.certificate; });
  CK_OBJECT_HANDLE c = Object(s, CKO_CERTIFICATE, "QXUKEY-RSA");
  EXPECT_EQ(Attr(s, c, CKA_VALUE), der);
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(Attr(s, c, CKA_SUBJECT), Der(i2d_X509_NAME, X509_get_subject_name(x)));
  EXPECT_EQ(Attr(s, c, CKA_ISSUER), Der(i2d_X509_NAME, X509_get_issuer_name(x)));
  unsigned char* serial = nullptr;
  int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &serial);
  EXPECT_EQ(Attr(s, c, CKA_SERIAL_NUMBER), std::vector<uint8_t>(serial, serial + n));
  OPENSSL_free(serial);
  X509_free(x);
  EXPECT_EQ(Ulong(Attr(s, c, CKA_CERTIFICATE_TYPE)), CKC_X_509);
  EXPECT_FALSE(Bool(Attr(s, c, CKA_PRIVATE)));
  EXPECT_TRUE(Bool(Attr(s, c, CKA_TOKEN)));
}

TEST_F(Objects, PublicKeysCarryTheKeysRsaModulusOrSm2Point) {
  CK_SESSION_HANDLE s = Open();
  std::shared_ptr<EVP_PKEY> rsa = ScriptedManager::RsaKey(0);
  CK_OBJECT_HANDLE pub = Object(s, CKO_PUBLIC_KEY, "QXUKEY-RSA");
  EXPECT_EQ(Attr(s, pub, CKA_MODULUS), ScriptedManager::Modulus(rsa.get()));
  EXPECT_EQ(Attr(s, pub, CKA_PUBLIC_EXPONENT), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(Ulong(Attr(s, pub, CKA_MODULUS_BITS)), 1024u);
  std::vector<uint8_t> spki = Attr(s, pub, CKA_PUBLIC_KEY_INFO);
  const unsigned char* p = spki.data();
  EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(parsed, rsa.get()), 1);
  EVP_PKEY_free(parsed);

  std::array<uint8_t, 64> point{};
  WithKeys([&](std::vector<FakeKey>& keys) { point = keys[0].containers[1].sig.point; });
  CK_OBJECT_HANDLE sm2 = Object(s, CKO_PUBLIC_KEY, "QXUKEY-SM2");
  EXPECT_EQ(Ulong(Attr(s, sm2, CKA_KEY_TYPE)), CKK_EC);
  EXPECT_EQ(Attr(s, sm2, CKA_EC_PARAMS),
            std::vector<uint8_t>(std::begin(qx::p11::kSm2CurveDer), std::end(qx::p11::kSm2CurveDer)));
  std::vector<uint8_t> ecPoint = {0x04, 0x41, 0x04};
  ecPoint.insert(ecPoint.end(), point.begin(), point.end());
  EXPECT_EQ(Attr(s, sm2, CKA_EC_POINT), ecPoint);
  // The SM2 certificate's key is the pair's key: they pair by it.
  EXPECT_EQ(Attr(s, sm2, CKA_ID), Attr(s, Object(s, CKO_CERTIFICATE, "QXUKEY-SM2"), CKA_ID));
}

TEST_F(Objects, PrivateKeysAreThereWithoutLoginAndAskForNoLoginOfTheirOwn) {
  // NSS asks a browser's PIN dialog for a private object or a key that wants a context-specific
  // login; the module has the customer type the PIN on the keypad at the signature instead.
  CK_SESSION_HANDLE s = Open();
  EXPECT_EQ(FindClass(s, CKO_CERTIFICATE).size(), 3u);
  struct Case {
    const char* label;
    bool sign, decrypt;
  } cases[] = {{"QXUKEY-RSA", true, false}, {"QXUKEY-RSA exchange", true, true}, {"QXUKEY-SM2", true, false}};
  for (const Case& c : cases) {
    CK_OBJECT_HANDLE k = Object(s, CKO_PRIVATE_KEY, c.label);
    EXPECT_EQ(Bool(Attr(s, k, CKA_SIGN)), c.sign) << c.label;
    EXPECT_EQ(Bool(Attr(s, k, CKA_DECRYPT)), c.decrypt) << c.label;
    EXPECT_FALSE(Bool(Attr(s, k, CKA_PRIVATE))) << c.label;
    EXPECT_FALSE(Bool(Attr(s, k, CKA_ALWAYS_AUTHENTICATE))) << c.label;
    EXPECT_TRUE(Bool(Attr(s, k, CKA_SENSITIVE))) << c.label;
    EXPECT_FALSE(Bool(Attr(s, k, CKA_EXTRACTABLE))) << c.label;
  }
  // NSS sizes a private key by its modulus.
  EXPECT_EQ(Attr(s, Object(s, CKO_PRIVATE_KEY, "QXUKEY-RSA"), CKA_MODULUS), ScriptedManager::Modulus(ScriptedManager::RsaKey(0).get()));
  // A login and a logout change nothing of what is found.
  ASSERT_EQ(Login(s), CKR_OK);
  EXPECT_EQ(FindClass(s, CKO_PRIVATE_KEY).size(), 3u);
  EXPECT_EQ(f_->C_Logout(s), CKR_OK);
  EXPECT_EQ(FindClass(s, CKO_PRIVATE_KEY).size(), 3u);
  EXPECT_EQ(manager().Count(qx::rec::kVerifyPin), 1);
}

TEST_F(Objects, EveryTemplateEntryIsAnsweredEvenWhenOthersFail) {
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s), CKR_OK);
  CK_OBJECT_HANDLE k = Object(s, CKO_PRIVATE_KEY, "QXUKEY-RSA");
  char label[32] = {};
  CK_BYTE exponent[256], shortBuffer[4];
  CK_BBOOL sign = CK_FALSE;
  CK_ATTRIBUTE t[] = {
      {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent},  // sensitive
      {CKA_LABEL, label, sizeof label},
      {0x7FFF0000UL, exponent, sizeof exponent},           // no such attribute
      {CKA_MODULUS, shortBuffer, sizeof shortBuffer},      // too short
      {CKA_SIGN, &sign, sizeof sign},
      {CKA_MODULUS, nullptr, 0},                           // a length query
  };
  CK_RV rv = f_->C_GetAttributeValue(s, k, t, 6);
  EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL) << rv;
  EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(std::string(label, t[1].ulValueLen), "QXUKEY-RSA");
  EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(sign, CK_TRUE);
  EXPECT_EQ(t[5].ulValueLen, 128u);
  for (CK_ATTRIBUTE_TYPE secret : {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
    CK_ATTRIBUTE a{secret, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(s, k, &a, 1), CKR_ATTRIBUTE_SENSITIVE) << secret;
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(f_->C_GetAttributeValue(s, Object(s, CKO_PRIVATE_KEY, "QXUKEY-SM2"), &value, 1), CKR_ATTRIBUTE_SENSITIVE);
}

TEST_F(Objects, HandlesStayWithTheirObjectsWhenTheTokenIsReadAgain) {
  CK_SESSION_HANDLE s = Open();
  std::vector<CK_OBJECT_HANDLE> before = FindClass(s, CKO_CERTIFICATE);
  ASSERT_EQ(f_->C_CloseAllSessions(Slots().at(0)), CKR_OK);
  const int reads = manager().Count(qx::rec::kReadCertificate);
  s = Open();  // the first session of the token reads the key again
  EXPECT_EQ(FindClass(s, CKO_CERTIFICATE), before);
  EXPECT_EQ(manager().Count(qx::rec::kReadCertificate), reads + 3);
}

}  // namespace
}  // namespace qxtest
