/*
 * Tests the certificate registration functions: adding a certificate to the "MY" or "TAVO-GM"
 * store bound to the key's provider and a container, deleting by display name one match per call,
 * and reading a certificate's name with its fallback. The fixture's TempFolders member points the
 * runtime and data folders at a private temporary folder before any test body runs, so the
 * database each test opens is its own. Store reopens that database for every listing, and an empty
 * store name lists every store.
 */
#include "presence/cert_registration.h"

#include <gtest/gtest.h>

#include "platform/certstore.h"
#include "tests/unit/platform/certstore_test_certs.h"
#include "tests/unit/platform/temp_folders.h"

namespace {

using qx::certstore::Certificate;
using qx::certstore::Database;
using qx::test::CertWithCn;

class CertRegistrationTest : public ::testing::Test {
 protected:
  // A fresh Database per call sees whatever the registration functions have written; if opening
  // fails, the expectation fails and an empty vector is returned.
  std::vector<Certificate> Store(const std::string& name) {
    std::vector<Certificate> v;
    auto db = Database::Open();
    EXPECT_NE(db, nullptr);
    if (db) {
      EXPECT_TRUE(db->List(name, v));
    }
    return v;
  }
  qx::test::TempFolders folders_;
};

TEST_F(CertRegistrationTest, RegistersWithTheKeysProviderAndReplacesWithTheSecondCall) {
  auto der = CertWithCn("Zhang San");
  const char gbkContainer[] = "\xc8\xdd\xc6\xf7" "01";  // "容器01" in GBK
  // Adding the same certificate again replaces it, so after the second call MY holds one entry
  // carrying the second call's container and key spec 2.
  ASSERT_EQ(AddCertToMyStore("old", der.data(), 1, static_cast<uint32_t>(der.size())), 0);
  ASSERT_EQ(AddCertToMyStore(gbkContainer, der.data(), 2, static_cast<uint32_t>(der.size())), 0);
  auto my = Store("MY");
  ASSERT_EQ(my.size(), 1u);
  ASSERT_TRUE(my[0].hasKeyProv);
  EXPECT_EQ(my[0].keyProv.containerName, "容器01");
  EXPECT_EQ(my[0].keyProv.providerName, "Pelkor USB KEY Cryptographic Service Provider 0.0.1.0");
  EXPECT_EQ(my[0].keyProv.providerType, 1u);
  EXPECT_EQ(my[0].keyProv.flags, 0u);
  EXPECT_EQ(my[0].keyProv.keySpec, 2u);
  // AddCertToMyStore writes only to MY.
  EXPECT_TRUE(Store("TAVO-GM").empty());
}

// A key with an RSA exchange pair and an elliptic-curve signature pair: one certificate per store,
// both naming the same provider.
TEST_F(CertRegistrationTest, EllipticCurveCertificatesGoToTheirOwnStore) {
  auto rsa = CertWithCn("Li Si RSA", 1), sm2 = CertWithCn("Li Si SM2", 2);
  ASSERT_EQ(AddCertToMyStore("C", rsa.data(), 1, static_cast<uint32_t>(rsa.size())), 0);
  ASSERT_EQ(AddCertToGmStore("C", sm2.data(), 2, static_cast<uint32_t>(sm2.size())), 0);
  auto my = Store("MY"), gm = Store("TAVO-GM");
  ASSERT_EQ(my.size(), 1u);
  ASSERT_EQ(gm.size(), 1u);
  EXPECT_EQ(my[0].der, rsa);
  EXPECT_EQ(gm[0].der, sm2);
  EXPECT_EQ(gm[0].keyProv.providerName, my[0].keyProv.providerName);

  // -1 because the search covers only MY; the next line shows that matching ignores letter case.
  EXPECT_EQ(DeleteCertFromMyStore(u"Li Si SM2"), -1);  // not in MY
  EXPECT_EQ(DeleteCertFromNamedStore(u"li si sm2", "TAVO-GM"), 0);
  EXPECT_TRUE(Store("TAVO-GM").empty());
  EXPECT_EQ(Store("MY").size(), 1u);
}

TEST_F(CertRegistrationTest, RefusesMissingOrUndecodableCertificates) {
  auto der = CertWithCn("X");
  const uint8_t junk[] = {1, 2, 3};
  // Null data, zero length, bytes that are not a certificate and a null container each give -1,
  // and the listing of all stores confirms nothing was written.
  EXPECT_EQ(AddCertToMyStore("C", nullptr, 1, 10), -1);
  EXPECT_EQ(AddCertToMyStore("C", der.data(), 1, 0), -1);
  EXPECT_EQ(AddCertToMyStore("C", junk, 1, sizeof junk), -1);
  EXPECT_EQ(AddCertToMyStore(nullptr, der.data(), 1, static_cast<uint32_t>(der.size())), -1);
  EXPECT_TRUE(Store("").empty());
}

TEST_F(CertRegistrationTest, DeletionRemovesOnlyTheFirstMatchPerCall) {
  // Different serials make two distinct certificates that share one common name.
  auto a = CertWithCn("Wang Wu", 1), b = CertWithCn("Wang Wu", 2);  // the same name on two certificates
  ASSERT_EQ(AddCertToMyStore("C", a.data(), 1, static_cast<uint32_t>(a.size())), 0);
  ASSERT_EQ(AddCertToMyStore("C", b.data(), 2, static_cast<uint32_t>(b.size())), 0);
  // The first deletion takes a, the one added first; the third call finds nothing left and gives
  // -1.
  EXPECT_EQ(DeleteCertFromMyStore(u"Wang Wu"), 0);
  auto my = Store("MY");
  ASSERT_EQ(my.size(), 1u);
  EXPECT_EQ(my[0].der, b);
  EXPECT_EQ(DeleteCertFromMyStore(u"WANG WU"), 0);
  EXPECT_EQ(DeleteCertFromMyStore(u"Wang Wu"), -1);
}

// An empty name (a certificate whose name could not be read) would match every certificate.
TEST_F(CertRegistrationTest, EmptyNameDeletesNothing) {
  auto a = CertWithCn("Zhao Liu");
  ASSERT_EQ(AddCertToMyStore("C", a.data(), 1, static_cast<uint32_t>(a.size())), 0);
  ASSERT_EQ(AddCertToGmStore("C", a.data(), 1, static_cast<uint32_t>(a.size())), 0);
  // An empty name is refused in both stores, so both copies stay.
  EXPECT_EQ(DeleteCertFromMyStore(u""), -1);
  EXPECT_EQ(DeleteCertFromNamedStore(u"", "TAVO-GM"), -1);
  EXPECT_EQ(Store("").size(), 2u);
}

// The customer's own certificate whose subject happens to contain a key's name, found first.
TEST_F(CertRegistrationTest, CustomersOwnCertificatesAreNeverDeleted) {
  // own carries no provider info and another carries a different provider; only key is bound to
  // the key's provider, so only key is deleted even though own has exactly the name and another
  // contains it.
  auto own = CertWithCn("Li", 1), another = CertWithCn("Li Mei", 2), key = CertWithCn("Li", 3);
  auto db = Database::Open();
  ASSERT_NE(db, nullptr);
  qx::certstore::KeyProvInfo softToken{"c", "Some Software Provider", 1, 0, 1};
  ASSERT_TRUE(db->AddOrReplace("MY", own.data(), own.size(), nullptr));
  ASSERT_TRUE(db->AddOrReplace("MY", another.data(), another.size(), &softToken));
  ASSERT_EQ(AddCertToMyStore("C", key.data(), 1, static_cast<uint32_t>(key.size())), 0);
  EXPECT_EQ(DeleteCertFromMyStore(u"Li"), 0);
  EXPECT_EQ(DeleteCertFromMyStore(u"Li"), -1);
  auto my = Store("MY");
  ASSERT_EQ(my.size(), 2u);
  EXPECT_EQ(my[0].der, own);
  EXPECT_EQ(my[1].der, another);
}

TEST(GetCertCommonName, NameOrFallbackOrEmpty) {
  auto withCn = CertWithCn("张三");
  // Without a common name, the organization name is shown.
  auto noCn = qx::test::MakeCert({{{NID_countryName, "CN"}, {NID_organizationName, "Test Bank"}}, 1, ""});
  auto longCn = CertWithCn(std::string(600, 'n'));
  // 510 characters plus one that needs two UTF-16 units would straddle the 511-unit limit, so the
  // whole character is dropped, leaving 510.
  auto longChinese = CertWithCn(std::string(510, 'n') + "𠀀x");  // a surrogate pair across character 511
  struct {
    const char* what;
    const uint8_t* data;
    size_t len;
    std::u16string name;
  } const cases[] = {
      {"common name", withCn.data(), withCn.size(), u"张三"},
      {"no common name", noCn.data(), noCn.size(), u"Test Bank"},
      {"long name", longCn.data(), longCn.size(), std::u16string(511, u'n')},
      {"pair not cut in half", longChinese.data(), longChinese.size(), std::u16string(510, u'n')},
      {"missing", nullptr, 100, u""},
      {"length 0", withCn.data(), 0, u""},
      {"cut short", withCn.data(), withCn.size() - 1, u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetCertCommonName(c.data, static_cast<uint32_t>(c.len)), c.name) << c.what;
  }
}

// Deletion searches for the name that is shown, also when it is a fallback.
TEST_F(CertRegistrationTest, FallbackNameFindsItsCertificate) {
  // Without a common name or organization, the organizational unit name is used.
  auto noCn = qx::test::MakeCert({{{NID_countryName, "CN"}, {NID_organizationalUnitName, "Retail 7"}}, 1, ""});
  ASSERT_EQ(AddCertToGmStore("C", noCn.data(), 2, static_cast<uint32_t>(noCn.size())), 0);
  std::u16string name = GetCertCommonName(noCn.data(), static_cast<uint32_t>(noCn.size()));
  EXPECT_EQ(name, u"Retail 7");
  EXPECT_EQ(DeleteCertFromNamedStore(name, "TAVO-GM"), 0);
  EXPECT_TRUE(Store("TAVO-GM").empty());
}

}  // namespace
