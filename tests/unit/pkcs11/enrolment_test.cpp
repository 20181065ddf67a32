// Enrolment as a bank's web site does it: a key pair made on the key in a named container, its
// certificate written beside it, and a container deleted where the key can.
#include <openssl/x509.h>

#include "module_fixture.h"

namespace qxtest {
namespace {

using qx::rec::kCreateContainer;
using qx::rec::kWriteCertificate;

class Enrolment : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    s_ = Open(true);
    ASSERT_EQ(Login(s_), CKR_OK);
  }
  struct Templates {
    CK_ULONG bits = 2048;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE exponent[3] = {1, 0, 1};
    std::string label = "BANK-ENROL";
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, 3}, {CKA_VERIFY, &yes, 1}};
    std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SENSITIVE, &yes, 1},
                                      {CKA_SIGN, &yes, 1}, {CKA_LABEL, label.data(), label.size()}};
  };
  CK_RV Generate(Templates& t, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return f_->C_GenerateKeyPair(s_, &m, t.pub.data(), t.pub.size(), t.priv.data(), t.priv.size(), &pub, &priv);
  }
  CK_RV WriteCert(const std::vector<uint8_t>& der, CK_OBJECT_HANDLE& out, bool token = true) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &onToken, 1}, {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}};
    return f_->C_CreateObject(s_, t, 4, &out);
  }
  // The generated pair's public key as OpenSSL sees it.
  EVP_PKEY* PublicKey(CK_OBJECT_HANDLE pub) {
    std::vector<uint8_t> spki = Attr(s_, pub, CKA_PUBLIC_KEY_INFO);
    const unsigned char* p = spki.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  }
  CK_SESSION_HANDLE s_ = 0;
};

TEST_F(Enrolment, AKeyThatHoldsNothingGetsTheNewContainerWithThePairAndItsCertificate) {
  WithKeys([](std::vector<FakeKey>& keys) { keys[0].containers.clear(); });
  Templates t;
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Generate(t, pub, priv), CKR_OK);
  EXPECT_EQ(manager().Count(kCreateContainer), 1);
  EXPECT_EQ(Attr(s_, pub, CKA_ID), Attr(s_, priv, CKA_ID));
  EXPECT_EQ(Attr(s_, priv, CKA_LABEL), std::vector<uint8_t>(t.label.begin(), t.label.end()));
  std::vector<uint8_t> sign = Attr(s_, priv, CKA_SIGN), decrypt = Attr(s_, priv, CKA_DECRYPT);
  EXPECT_EQ(sign, std::vector<uint8_t>{CK_TRUE});
  EXPECT_EQ(decrypt, std::vector<uint8_t>{CK_FALSE});

  EVP_PKEY* key = PublicKey(pub);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  std::vector<uint8_t> der = ScriptedManager::Certificate(key, "Enrolled Customer");
  EVP_PKEY_free(key);
  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(WriteCert(der, cert), CKR_OK);
  EXPECT_EQ(Attr(s_, cert, CKA_VALUE), der);
  EXPECT_EQ(Attr(s_, cert, CKA_ID), Attr(s_, priv, CKA_ID));
  WithKeys([&](std::vector<FakeKey>& keys) { EXPECT_EQ(keys[0].containers[0].sig.certificate, der); });

  // Into the same container again: no new container, an exchange pair beside the signature pair.
  t.priv.push_back({CKA_DECRYPT, &t.yes, 1});
  t.bits = 1024;
  CK_OBJECT_HANDLE pub2 = 0, priv2 = 0;
  ASSERT_EQ(Generate(t, pub2, priv2), CKR_OK);
  EXPECT_EQ(manager().Count(kCreateContainer), 1);
  EXPECT_EQ(Attr(s_, priv2, CKA_DECRYPT), std::vector<uint8_t>{CK_TRUE});
  EXPECT_NE(Attr(s_, priv2, CKA_ID), Attr(s_, priv, CKA_ID));
}

TEST_F(Enrolment, ANewNameOnAKeyThatHoldsTheBanksContainersChangesNothing) {
  std::vector<FakeContainer> before;
  WithKeys([&](std::vector<FakeKey>& keys) { before = keys[0].containers; });
  Templates t;
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // Making a container empties the key first: refused as a key with no room left.
  EXPECT_EQ(Generate(t, pub, priv), CKR_DEVICE_MEMORY);
  EXPECT_EQ(manager().Count(kCreateContainer), 0);
  EXPECT_EQ(manager().Count(qx::rec::kGenRsaKeyPair), 0);
  WithKeys([&](std::vector<FakeKey>& keys) {
    ASSERT_EQ(keys[0].containers.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(keys[0].containers[i].name, before[i].name);
      EXPECT_EQ(keys[0].containers[i].sig.key, before[i].sig.key);
      EXPECT_EQ(keys[0].containers[i].sig.certificate, before[i].sig.certificate);
    }
  });
  EXPECT_EQ(FindClass(s_, CKO_CERTIFICATE).size(), 3u);
}

TEST_F(Enrolment, TheNameOfAContainerOnTheKeyGetsANewPairInPlaceOfThatPairOnly) {
  const CK_OBJECT_HANDLE oldPriv = Object(s_, CKO_PRIVATE_KEY, "QXUKEY-RSA");
  const std::vector<uint8_t> oldId = Attr(s_, oldPriv, CKA_ID);
  const std::vector<uint8_t> exchangeId = Attr(s_, Object(s_, CKO_PRIVATE_KEY, "QXUKEY-RSA exchange"), CKA_ID);
  const std::vector<uint8_t> sm2Id = Attr(s_, Object(s_, CKO_PRIVATE_KEY, "QXUKEY-SM2"), CKA_ID);
  Templates t;
  t.label = "QXUKEY-RSA";
  t.priv.back() = {CKA_LABEL, t.label.data(), t.label.size()};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Generate(t, pub, priv), CKR_OK);
  EXPECT_EQ(manager().Count(kCreateContainer), 0);
  EXPECT_NE(Attr(s_, priv, CKA_ID), oldId);
  EXPECT_EQ(Attr(s_, Object(s_, CKO_PRIVATE_KEY, "QXUKEY-RSA exchange"), CKA_ID), exchangeId);
  EXPECT_EQ(Attr(s_, Object(s_, CKO_PRIVATE_KEY, "QXUKEY-SM2"), CKA_ID), sm2Id);
  // The old certificate stays on the key but no longer pairs with the new keys.
  EXPECT_EQ(FindClass(s_, CKO_CERTIFICATE).size(), 3u);
  EXPECT_EQ(Attr(s_, Object(s_, CKO_CERTIFICATE, "QXUKEY-RSA"), CKA_ID), oldId);
}

TEST_F(Enrolment, AnIdOfTheCallersIsRefusedNeverDropped) {
  WithKeys([](std::vector<FakeKey>& keys) { keys[0].containers.clear(); });
  CK_BYTE id[] = {0xBA, 0x2C};
  for (bool onPrivate : {false, true}) {
    Templates t;
    (onPrivate ? t.priv : t.pub).push_back({CKA_ID, id, sizeof id});
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(Generate(t, pub, priv), CKR_ATTRIBUTE_VALUE_INVALID) << (onPrivate ? "private" : "public");
  }
  EXPECT_EQ(manager().Count(qx::rec::kGenRsaKeyPair) + manager().Count(kCreateContainer), 0);

  // A certificate's ID is its key pair's; that one it may carry, no other.
  WithKeys([](std::vector<FakeKey>& keys) { keys[0] = ScriptedManager::StandardKey("k1"); });
  std::vector<uint8_t> pairId = Attr(s_, Object(s_, CKO_PRIVATE_KEY, "QXUKEY-RSA exchange"), CKA_ID);
  std::vector<uint8_t> der = ScriptedManager::Certificate(ScriptedManager::RsaKey(1).get(), "Renewed Exchange");
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  for (const std::vector<uint8_t>& given : {std::vector<uint8_t>(id, id + sizeof id), pairId}) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, 1}, {CKA_VALUE, der.data(), der.size()},
                        {CKA_ID, const_cast<uint8_t*>(given.data()), given.size()}};
    CK_OBJECT_HANDLE cert = 0;
    EXPECT_EQ(f_->C_CreateObject(s_, t, 5, &cert), given == pairId ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID);
  }
  EXPECT_EQ(manager().Count(kWriteCertificate), 1);
}

TEST_F(Enrolment, KeyPairTemplatesTheKeyCannotHonourAreRefusedBeforeTheKeyIsAsked) {
  struct Case {
    const char* what;
    std::function<void(Templates&)> change;
    CK_RV rv;
  } cases[] = {
      {"no modulus size", [](Templates& t) { t.pub.erase(t.pub.begin() + 1); }, CKR_TEMPLATE_INCOMPLETE},
      {"512 bits", [](Templates& t) { t.bits = 512; }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"4096 bits", [](Templates& t) { t.bits = 4096; }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"exponent 3", [](Templates& t) { t.exponent[0] = t.exponent[1] = 0, t.exponent[2] = 3; },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"no label for the container", [](Templates& t) { t.priv.pop_back(); }, CKR_TEMPLATE_INCOMPLETE},
      {"an extractable private key", [](Templates& t) { t.priv.push_back({CKA_EXTRACTABLE, &t.yes, 1}); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a session key", [](Templates& t) { t.priv[0].pValue = &t.no; }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"an EC key type", [](Templates& t) {
         static CK_KEY_TYPE ec = CKK_EC;
         t.priv.push_back({CKA_KEY_TYPE, &ec, sizeof ec});
       }, CKR_TEMPLATE_INCONSISTENT},
      {"an attribute twice", [](Templates& t) { t.pub.push_back(t.pub[1]); }, CKR_TEMPLATE_INCONSISTENT},
      {"an unknown attribute", [](Templates& t) { t.pub.push_back({0x7FFF0001UL, &t.yes, 1}); },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"a boolean of the wrong size", [](Templates& t) { t.priv[3].ulValueLen = 4; }, CKR_ATTRIBUTE_VALUE_INVALID},
      {"a value without its bytes", [](Templates& t) { t.pub[2].pValue = nullptr; }, CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) {
    Templates t;
    c.change(t);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(Generate(t, pub, priv), c.rv) << c.what;
  }
  EXPECT_EQ(manager().Count(qx::rec::kGenRsaKeyPair), 0);
  EXPECT_EQ(manager().Count(kCreateContainer), 0);
}

TEST_F(Enrolment, MakingKeysNeedsALoginAndAWritableSession) {
  Templates t;
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  CK_SESSION_HANDLE ro = Open(false);
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(f_->C_GenerateKeyPair(ro, &m, t.pub.data(), t.pub.size(), t.priv.data(), t.priv.size(), &pub, &priv),
            CKR_SESSION_READ_ONLY);
  ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
  EXPECT_EQ(Generate(t, pub, priv), CKR_USER_NOT_LOGGED_IN);
  CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  ASSERT_EQ(Login(s_), CKR_OK);
  EXPECT_EQ(f_->C_GenerateKeyPair(s_, &ec, t.pub.data(), t.pub.size(), t.priv.data(), t.priv.size(), &pub, &priv),
            CKR_MECHANISM_INVALID);
}

TEST_F(Enrolment, ACertificateGoesToThePairOfItsKeyOrNowhere) {
  std::shared_ptr<EVP_PKEY> exchange = ScriptedManager::RsaKey(1);
  std::vector<uint8_t> renewed = ScriptedManager::Certificate(exchange.get(), "Renewed Exchange");
  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(WriteCert(renewed, cert), CKR_OK);
  WithKeys([&](std::vector<FakeKey>& keys) { EXPECT_EQ(keys[0].containers[0].ex.certificate, renewed); });
  EXPECT_EQ(cert, Object(s_, CKO_CERTIFICATE, "QXUKEY-RSA exchange"));

  std::shared_ptr<EVP_PKEY> stranger = ScriptedManager::RsaKey(7);
  std::vector<uint8_t> notOurs = ScriptedManager::Certificate(stranger.get(), "Somebody Else");
  std::vector<uint8_t> big(2001, 0x30), junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(WriteCert(notOurs, cert), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(WriteCert(junk, cert), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(WriteCert(big, cert), CKR_DEVICE_MEMORY);
  EXPECT_EQ(WriteCert(renewed, cert, false), CKR_TEMPLATE_INCONSISTENT);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE other[] = {{CKA_CLASS, &data, sizeof data}};
  EXPECT_EQ(f_->C_CreateObject(s_, other, 1, &cert), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(manager().Count(kWriteCertificate), 1);
  CK_SESSION_HANDLE ro = Open(false);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE one[] = {{CKA_CLASS, &cls, sizeof cls}};
  EXPECT_EQ(f_->C_CreateObject(ro, one, 1, &cert), CKR_SESSION_READ_ONLY);
}

TEST_F(Enrolment, AKeyPairGoesWithItsContainerOnlyWhenNothingElseLivesThere) {
  // Both RSA pairs share a container: neither can go alone, nor can any certificate.
  EXPECT_EQ(f_->C_DestroyObject(s_, Object(s_, CKO_PRIVATE_KEY, "QXUKEY-RSA")), CKR_ACTION_PROHIBITED);
  EXPECT_EQ(f_->C_DestroyObject(s_, Object(s_, CKO_CERTIFICATE, "QXUKEY-SM2")), CKR_ACTION_PROHIBITED);
  EXPECT_EQ(manager().Count(qx::rec::kDeleteContainer), 0);
  // The SM2 pair is its container's only one.
  CK_OBJECT_HANDLE sm2 = Object(s_, CKO_PUBLIC_KEY, "QXUKEY-SM2");
  EXPECT_EQ(Attr(s_, sm2, CKA_DESTROYABLE), std::vector<uint8_t>{CK_TRUE});
  ASSERT_EQ(f_->C_DestroyObject(s_, sm2), CKR_OK);
  EXPECT_EQ(manager().Count(qx::rec::kDeleteContainer), 1);
  EXPECT_EQ(FindClass(s_, CKO_CERTIFICATE).size(), 2u);
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(f_->C_GetAttributeValue(s_, sm2, &label, 1), CKR_OBJECT_HANDLE_INVALID);
}

}  // namespace
}  // namespace qxtest
