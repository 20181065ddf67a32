// What the manager registered leaves the stores exactly: by thumbprint, never another key's
// certificate or the user's own, a certificate two keys hold only with the last of them, and nothing
// is registered again once shutdown has begun.
#include "presence/cert_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/certstore.h"
#include "presence/cert_registration.h"
#include "base/status.h"
#include "tests/unit/platform/certstore_test_certs.h"
#include "tests/unit/platform/temp_folders.h"

namespace {

using namespace qx;
using Contents = std::vector<std::string>;
using qx::test::CertWithCn;

constexpr uint16_t kAlgSm2Sign = 0x3E00;

class CertRegistryTest : public ::testing::Test {
 protected:
  CertRegistryTest() {
    db_ = certstore::Database::Open();
    EXPECT_NE(db_, nullptr);
    // The user's own certificates, named like the keys' ones: never the manager's to delete.
    const certstore::KeyProvInfo softToken{"c", "Some Software Provider", 1, 0, 2};
    AddOwn("MY", "own Al", CertWithCn("Al Signature", 90), nullptr);
    AddOwn("MY", "own XAl", CertWithCn("XAl Signature", 91), &softToken);
    AddOwn("TAVO-GM", "own Al SM2", CertWithCn("Al SM2 Signature", 92), nullptr);
  }

  // A certificate of a key's slot, known to the test by label.
  CachedCertificate Cert(const std::string& label, const std::string& cn, long serial,
                         uint32_t spec = kKeySpecSignature, uint16_t algorithm = kAlgRsaSign) {
    CachedCertificate c{"QXUKEY-RSA", spec, algorithm, CertWithCn(cn, serial)};
    labels_[certstore::CertificateSha1(c.der.data(), c.der.size())] = label;
    return c;
  }
  void AddOwn(const char* store, const std::string& label, const std::vector<uint8_t>& der,
              const certstore::KeyProvInfo* prov) {
    ASSERT_TRUE(db_->AddOrReplace(store, der.data(), der.size(), prov));
    labels_[certstore::CertificateSha1(der.data(), der.size())] = label;
    own_.push_back(std::string(store) + ":" + label);
  }

  // "store:label" of every certificate in the stores, sorted.
  Contents InStores() {
    std::vector<certstore::Certificate> certs;
    EXPECT_TRUE(db_->List("", certs));
    Contents out;
    for (const auto& c : certs) out.push_back(c.store + ":" + (labels_.count(c.sha1) ? labels_[c.sha1] : c.sha1));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The user's certificates and those given.
  Contents With(Contents keys) {
    keys.insert(keys.end(), own_.begin(), own_.end());
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  qx::test::TempFolders folders_;
  std::unique_ptr<certstore::Database> db_;
  std::map<std::string, std::string> labels_;
  Contents own_;
  CCertRegistry registry_;
};

// Names contained in one another and equal names, on three keys: each removal takes exactly the
// certificates of the key that went.
TEST_F(CertRegistryTest, RemovalTakesExactlyTheCertificatesOfTheKeyThatWent) {
  const std::vector<CachedCertificate> xal = {Cert("XAl sig", "XAl Signature", 1),
                                              Cert("XAl sm2", "XAl SM2 Signature", 2, kKeySpecSignature, kAlgSm2Sign)};
  const std::vector<CachedCertificate> al = {Cert("Al sig", "Al Signature", 3),
                                             Cert("Al sm2", "Al SM2 Signature", 4, kKeySpecSignature, kAlgSm2Sign)};
  const std::vector<CachedCertificate> al2 = {Cert("Al2 sig", "Al Signature", 5)};
  ASSERT_TRUE(registry_.Register("\\\\?\\hid#xal", xal));
  ASSERT_TRUE(registry_.Register("\\\\?\\hid#al", al));
  ASSERT_TRUE(registry_.Register("\\\\?\\hid#al2", al2));
  ASSERT_EQ(InStores(), With({"MY:XAl sig", "TAVO-GM:XAl sm2", "MY:Al sig", "TAVO-GM:Al sm2", "MY:Al2 sig"}));

  registry_.RemoveKey("\\\\?\\HID#AL");  // the path's letter case does not matter
  EXPECT_EQ(InStores(), With({"MY:XAl sig", "TAVO-GM:XAl sm2", "MY:Al2 sig"}));
  registry_.RemoveKey("\\\\?\\hid#al");  // gone already: nothing more
  registry_.RemoveKey("\\\\?\\hid#xal");
  EXPECT_EQ(InStores(), With({"MY:Al2 sig"}));
  registry_.RemoveKey("\\\\?\\hid#al2");
  EXPECT_EQ(InStores(), With({}));
}

TEST_F(CertRegistryTest, ACertificateTwoKeysHoldStaysUntilTheLastOfThemGoes) {
  const CachedCertificate shared = Cert("shared", "Al Signature", 1);
  ASSERT_TRUE(registry_.Register("a", {shared, Cert("a only", "Al Exchange", 2, kKeySpecExchange, kAlgRsaKeyx)}));
  ASSERT_TRUE(registry_.Register("b", {shared}));
  registry_.RemoveKey("a");
  EXPECT_EQ(InStores(), With({"MY:shared"}));
  registry_.RemoveKey("b");
  EXPECT_EQ(InStores(), With({}));

  // The same at the end, and with the keys going the other way round.
  ASSERT_TRUE(registry_.Register("a", {shared}));
  ASSERT_TRUE(registry_.Register("b", {shared}));
  registry_.RemoveKey("b");
  EXPECT_EQ(InStores(), With({"MY:shared"}));
  registry_.Shutdown();
  EXPECT_EQ(InStores(), With({}));
}

// A new container replaces the key's containers: its old certificates leave "MY" by thumbprint; the
// "TAVO-GM" ones stay while the key is there and go with it.
TEST_F(CertRegistryTest, ReplacedContainersLeaveMyAndTheirOtherCertificatesGoWithTheKey) {
  const CachedCertificate sig = Cert("a sig", "Al Signature", 1);
  const CachedCertificate sm2 = Cert("a sm2", "Al SM2", 2, kKeySpecSignature, kAlgSm2Sign);
  const CachedCertificate shared = Cert("shared", "Al Exchange", 3, kKeySpecExchange, kAlgRsaKeyx);
  const CachedCertificate before = Cert("before", "Al Signature", 4);
  ASSERT_TRUE(registry_.Register("a", {sig, sm2, shared}));
  ASSERT_TRUE(registry_.Register("b", {shared}));
  // Registered by an earlier run of the manager with the key's provider, not by this one.
  ASSERT_EQ(AddCertToMyStore("QXUKEY-RSA", before.der.data(), 2, static_cast<uint32_t>(before.der.size())), 0);

  for (const CachedCertificate* c : {&sig, &sm2, &shared, &before})
    registry_.RemoveReplaced("a", c->der.data(), static_cast<uint32_t>(c->der.size()));
  EXPECT_EQ(InStores(), With({"TAVO-GM:a sm2", "MY:shared"}));
  registry_.RemoveKey("a");
  EXPECT_EQ(InStores(), With({"MY:shared"}));
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  registry_.RemoveReplaced("b", junk, sizeof junk);
  registry_.RemoveReplaced("b", nullptr, 0);
  EXPECT_EQ(InStores(), With({"MY:shared"}));
}

// Shutdown, then a rebuild or an arrival that was queued behind it: the stores stay empty.
TEST_F(CertRegistryTest, NothingIsRegisteredOnceShutdownHasBegun) {
  const CachedCertificate a = Cert("a", "Al Signature", 1), b = Cert("b", "XAl Signature", 2);
  ASSERT_TRUE(registry_.Register("a", {a}));
  registry_.Shutdown();
  EXPECT_EQ(InStores(), With({}));
  EXPECT_FALSE(registry_.Register("a", {a}));  // the rebuild
  EXPECT_FALSE(registry_.Register("b", {b}));  // the arrival
  registry_.Shutdown();
  registry_.RemoveKey("b");
  EXPECT_EQ(InStores(), With({}));
}

TEST_F(CertRegistryTest, SlotsWithoutAReadableCertificateAreSkipped) {
  CachedCertificate unread{"QXUKEY-RSA", kKeySpecSignature, kAlgRsaSign, {}};
  CachedCertificate junk{"QXUKEY-RSA", kKeySpecExchange, kAlgRsaKeyx, {0x30, 0x03, 0x02, 0x01, 0x00}};
  const CachedCertificate good = Cert("good", "Al Signature", 1);
  ASSERT_TRUE(registry_.Register("a", {unread, junk, good}));
  EXPECT_EQ(InStores(), With({"MY:good"}));
  registry_.RemoveKey("a");
  EXPECT_EQ(InStores(), With({}));
}

}  // namespace
