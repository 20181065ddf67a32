#include "platform/certstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/unit/platform/certstore_test_certs.h"
#include "tests/unit/platform/temp_folders.h"

namespace {

using qx::certstore::Certificate;
using qx::certstore::Database;
using qx::certstore::KeyProvInfo;
using qx::test::CertWithCn;

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    db_ = Database::Open(&error);
    ASSERT_NE(db_, nullptr) << error;
  }
  static KeyProvInfo Prov(const std::string& container, uint32_t keySpec, const std::string& provider = "P") {
    return KeyProvInfo{container, provider, 1, 0, keySpec};
  }
  std::vector<Certificate> All() {
    std::vector<Certificate> v;
    EXPECT_TRUE(db_->List("", v));
    return v;
  }
  qx::test::TempFolders folders_;
  std::unique_ptr<Database> db_;
};

TEST_F(CertStoreTest, ReplaceBySha1KeepsOneCopyWithTheLastProperty) {
  auto der = CertWithCn("Zhang San");
  auto p1 = Prov("C1", 1), p2 = Prov("C2", 2);
  ASSERT_TRUE(db_->AddOrReplace("MY", der.data(), der.size(), &p1));
  ASSERT_TRUE(db_->AddOrReplace("my", der.data(), der.size(), &p2));  // store names ignore case
  ASSERT_TRUE(db_->AddOrReplace("TAVO-GM", der.data(), der.size(), &p1));  // another store, another copy
  auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].store, "MY");
  EXPECT_EQ(all[0].der, der);
  EXPECT_EQ(all[0].sha1.size(), 40u);
  EXPECT_EQ(all[0].subject, "C=CN, O=Test Bank, CN=Zhang San");
  ASSERT_TRUE(all[0].hasKeyProv);
  EXPECT_EQ(all[0].keyProv.containerName, "C2");
  EXPECT_EQ(all[0].keyProv.keySpec, 2u);
  EXPECT_EQ(all[1].store, "TAVO-GM");
  EXPECT_EQ(all[1].keyProv.containerName, "C1");

  ASSERT_TRUE(db_->AddOrReplace("MY", der.data(), der.size(), nullptr));  // replaced without a property
  std::vector<Certificate> my;
  ASSERT_TRUE(db_->List("MY", my));
  ASSERT_EQ(my.size(), 1u);
  EXPECT_FALSE(my[0].hasKeyProv);
}

TEST_F(CertStoreTest, RefusesWhatIsNotOneWholeCertificate) {
  auto der = CertWithCn("X");
  std::vector<uint8_t> trailing = der;
  trailing.push_back(0);
  const std::vector<uint8_t> bad[] = {{}, {0x30, 0x03, 0x02, 0x01, 0x01}, {der.begin(), der.end() - 1}, trailing};
  for (const auto& b : bad) EXPECT_FALSE(db_->AddOrReplace("MY", b.data(), b.size(), nullptr)) << b.size();
  EXPECT_FALSE(db_->AddOrReplace("", der.data(), der.size(), nullptr));
  EXPECT_TRUE(All().empty());
}

TEST_F(CertStoreTest, SubjectSearchFindsTheFirstAddedMatchIgnoringCase) {
  auto a = CertWithCn("Li Si", 1), b = CertWithCn("Li Sixin", 2), c = CertWithCn("Wang Wu", 3);
  auto key = Prov("C", 1, "Key"), other = Prov("C", 1, "Other");
  ASSERT_TRUE(db_->AddOrReplace("MY", c.data(), c.size(), &key));
  ASSERT_TRUE(db_->AddOrReplace("MY", a.data(), a.size(), &other));
  ASSERT_TRUE(db_->AddOrReplace("MY", b.data(), b.size(), &key));
  Certificate found;
  struct {
    std::string store, text;
    const char* provider;
    Database::FindResult result;
    std::string cn;
  } const cases[] = {
      {"MY", "li si", nullptr, Database::FindResult::kFound, "Li Si"},
      {"MY", "LI SI", "Key", Database::FindResult::kFound, "Li Sixin"},
      {"MY", "Li Si", "Nobody", Database::FindResult::kNotFound, ""},
      {"MY", "Zhao", nullptr, Database::FindResult::kNotFound, ""},
      {"MY", "%", nullptr, Database::FindResult::kNotFound, ""},  // no wildcards
      {"MY", "'; DROP TABLE certs; --", nullptr, Database::FindResult::kNotFound, ""},
      {"TAVO-GM", "Li", nullptr, Database::FindResult::kNotFound, ""},
      {"MY", "O=Test Bank, CN=Wang", nullptr, Database::FindResult::kFound, "Wang Wu"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.text);
    std::string provider = t.provider ? t.provider : "";
    EXPECT_EQ(db_->FindFirstBySubject(t.store, t.text, t.provider ? &provider : nullptr, found), t.result);
    if (t.result == Database::FindResult::kFound) {
      EXPECT_EQ(qx::certstore::DisplayName(found.der.data(), found.der.size()), t.cn);
    }
  }
  EXPECT_EQ(All().size(), 3u);
}

TEST_F(CertStoreTest, DeleteRemovesExactlyOne) {
  auto a = CertWithCn("A", 1), b = CertWithCn("B", 2);
  ASSERT_TRUE(db_->AddOrReplace("MY", a.data(), a.size(), nullptr));
  ASSERT_TRUE(db_->AddOrReplace("MY", b.data(), b.size(), nullptr));
  Certificate found;
  ASSERT_EQ(db_->FindFirstBySubject("MY", "CN=A", nullptr, found), Database::FindResult::kFound);
  EXPECT_TRUE(db_->Delete(found.id));
  EXPECT_FALSE(db_->Delete(found.id));
  auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].der, b);
}

// Deletion by thumbprint takes the certificate of that store only, and only while it carries the
// given provider: a copy in another store, or one whose property names another provider or none,
// stays.
TEST_F(CertStoreTest, DeleteBySha1TakesOnlyThatStoresCopyOfTheGivenProvider) {
  auto key = CertWithCn("Al", 1), own = CertWithCn("Al", 2), other = CertWithCn("Al", 3);
  auto p = Prov("C", 1, "Key"), q = Prov("C", 1, "Other");
  const std::string keySha1 = qx::certstore::CertificateSha1(key.data(), key.size());
  ASSERT_EQ(keySha1.size(), 40u);
  ASSERT_TRUE(db_->AddOrReplace("MY", key.data(), key.size(), &p));
  ASSERT_TRUE(db_->AddOrReplace("TAVO-GM", key.data(), key.size(), &p));
  ASSERT_TRUE(db_->AddOrReplace("MY", own.data(), own.size(), nullptr));
  ASSERT_TRUE(db_->AddOrReplace("MY", other.data(), other.size(), &q));
  struct {
    const char* what;
    std::string store;
    std::vector<uint8_t> der;
    bool deleted;
  } const cases[] = {
      {"without the property", "MY", own, false},
      {"of another provider", "MY", other, false},
      {"not in that store", "NOBODY", key, false},
      {"the key's", "my", key, true},
      {"gone already", "MY", key, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_->DeleteBySha1(c.store, qx::certstore::CertificateSha1(c.der.data(), c.der.size()), "Key"), c.deleted)
        << c.what;
  }
  std::set<std::string> left;
  for (const auto& c : All()) left.insert(c.store + " " + c.sha1);
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(left.count("TAVO-GM " + keySha1), 1u);
  EXPECT_EQ(left.count("MY " + keySha1), 0u);
}

TEST_F(CertStoreTest, DatabaseIsPrivateToTheUser) {
  struct stat st {};
  ASSERT_EQ(::stat((folders_.data() + "/certstores.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two processes registering at the same time, each opening the database per call as the manager
// does: every certificate of both ends up in the store.
TEST_F(CertStoreTest, ConcurrentWritersOfTwoProcessesLoseNothing) {
  db_.reset();
  std::filesystem::remove_all(folders_.data());  // both start on a database that does not exist yet
  constexpr int kEach = 40;
  std::vector<std::vector<uint8_t>> certs;
  for (int i = 0; i < 2 * kEach; ++i) certs.push_back(CertWithCn("Writer cert " + std::to_string(i), 100 + i));
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = ::fork();
    ASSERT_GE(children[w], 0);
    if (children[w] == 0) {
      int failures = 0;
      for (int i = w; i < 2 * kEach; i += 2) {
        auto db = Database::Open();
        KeyProvInfo p{"C" + std::to_string(i), "P", 1, 0, 1};
        if (!db || !db->AddOrReplace(i % 3 ? "MY" : "TAVO-GM", certs[i].data(), certs[i].size(), &p)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  db_ = Database::Open();
  ASSERT_NE(db_, nullptr);
  auto all = All();
  ASSERT_EQ(all.size(), certs.size());
  std::set<std::string> containers;
  for (const auto& c : all) containers.insert(c.keyProv.containerName);
  EXPECT_EQ(containers.size(), certs.size());
}

}  // namespace
