// The manager's life with the keys the customer plugs in and pulls out: it takes keys as they come,
// registers their certificates in both stores, removes each key's certificates with the key, and ends
// when the last key goes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../common/system_env.h"

namespace {

using namespace qxtest;

class KeyLife : public ::testing::Test {
 protected:
  bool Plug(const std::string& name, bool in) {
    return qxtest::Run({Bin("qxukey-emu"), in ? "plug" : "unplug", name}).exit == 0;
  }
  // The stores as qxukey certs --json lists them.
  static nlohmann::json Certs() {
    const std::string out = qxtest::Run({Bin("qxukey"), "certs", "--json"}).out;
    nlohmann::json all = nlohmann::json::parse(out, nullptr, false);
    EXPECT_TRUE(all.is_object()) << out;
    return all.is_object() ? all : nlohmann::json::object();
  }
  // Certificates whose field starts with what.
  static size_t Count(const nlohmann::json& certs, const char* field, const std::string& what) {
    size_t n = 0;
    for (const nlohmann::json& c : certs.value("certificates", nlohmann::json::array()))
      n += c.at(field).get<std::string>().rfind(what, 0) == 0;
    return n;
  }
  SystemEnv env_;
};

TEST_F(KeyLife, ManagerStartedWithoutKeysTakesOneThatArrivesAndEndsWhenItGoes) {
  ASSERT_TRUE(env_.CreateKey("k1"));
  ASSERT_TRUE(env_.StartEmulator({"k1"}));
  ASSERT_TRUE(Plug("k1", false));
  ASSERT_TRUE(env_.StartManager(0)) << ReadFile(env_.ManagerLog());
  EXPECT_EQ(env_.Q({"hello"}).exit, 5);  // nothing to work on yet

  ASSERT_TRUE(Plug("k1", true));
  ASSERT_TRUE(Eventually([&] { return JsonField(env_.Q({"list"}).out, "count") == "1"; }));
  EXPECT_EQ(env_.Q({"pin-info"}).exit, 0);

  ASSERT_TRUE(Plug("k1", false));
  EXPECT_EQ(env_.manager->WaitExit(), 0) << ReadFile(env_.ManagerLog());
}

TEST_F(KeyLife, EachKeysCertificatesLeaveBothStoresWithItAndTheLastKeyEndsTheManager) {
  ASSERT_TRUE(env_.CreateKey("k1", false, true));
  ASSERT_TRUE(env_.CreateKey("k2", false, true));
  ASSERT_TRUE(env_.StartEmulator({"k1", "k2"}));
  ASSERT_TRUE(env_.StartManager(2)) << ReadFile(env_.ManagerLog());

  // Each key has an RSA signature and exchange certificate (MY) and an SM2 one (TAVO-GM).
  nlohmann::json certs;
  ASSERT_TRUE(Eventually([&] {
    certs = Certs();
    return Count(certs, "common_name", "Key k1") == 3 && Count(certs, "common_name", "Key k2") == 3;
  })) << certs;
  EXPECT_EQ(Count(certs, "store", "MY"), 4u) << certs;
  EXPECT_EQ(Count(certs, "store", "TAVO-GM"), 2u) << certs;

  ASSERT_TRUE(Plug("k1", false));
  ASSERT_TRUE(Eventually([&] {
    certs = Certs();
    return Count(certs, "common_name", "Key k1") == 0;
  })) << certs;
  EXPECT_EQ(Count(certs, "common_name", "Key k2"), 3u) << certs;
  EXPECT_TRUE(env_.manager->Running());
  EXPECT_EQ(JsonField(env_.Q({"list"}).out, "count"), "1");

  ASSERT_TRUE(Plug("k2", false));
  EXPECT_EQ(env_.manager->WaitExit(), 0) << ReadFile(env_.ManagerLog());
  certs = Certs();
  EXPECT_EQ(Count(certs, "common_name", "Key k1") + Count(certs, "common_name", "Key k2"), 0u) << certs;
}

}  // namespace
