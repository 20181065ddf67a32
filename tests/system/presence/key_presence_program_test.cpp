// The keys' certificates in the user's stores as the user meets them: an emulated key server, a
// QXUKeyManager (its windows on no display), qxukey certs to look into the stores, and keys plugged
// and pulled.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/certstore.h"
#include "support/settings.h"
#include "tests/system/broker/processes.h"
#include "tests/unit/platform/certstore_test_certs.h"
#include "tests/paths/test_paths.h"

namespace {

using namespace qxtest;
using Names = std::set<std::string>;

constexpr char kPin[] = "24681357";

// The manager, watched until it ends by itself or is ended.
class Manager {
 public:
  Manager() {
    std::string prog = Bin("QXUKeyManager"), hide = "-Hide";
    char* argv[] = {prog.data(), hide.data(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Manager() {
    if (Running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() {
    if (pid_ <= 0 || ended_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  void Terminate() {
    if (Running()) ::kill(pid_, SIGTERM);
  }
  // The exit code once it has ended, else -1.
  int ExitCode() { return !Running() && ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

class KeyPresenceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxukey-presence-sys-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0700);
    const std::string runtime = root_ + "/run", data = root_ + "/data";
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(data.c_str(), 0700);
    ::setenv("QXUKEY_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("QXUKEY_DATA_DIR", data.c_str(), 1);
    // The manager registers the PKCS#11 module in $HOME/.pki/nssdb.
    ::setenv("HOME", root_.c_str(), 1);
    // The manager shows its windows on no display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    bus_ = runtime + "/hidbus/";
  }
  void TearDown() override {
    manager_.reset();
    emu_.reset();
    std::filesystem::remove_all(root_);
  }

  void CreateKey(const std::string& name, const std::string& label, bool factoryPin) {
    std::vector<std::string> args = {Bin("qxukey-emu"), "create", name, "--label", label, "--with-certs"};
    args.push_back(factoryPin ? "--factory-pin" : "--pin");
    ASSERT_EQ(qxtest::Run(args, factoryPin ? "" : std::string(kPin) + "\n").exit, 0) << name;
  }
  void Serve(const std::vector<std::string>& names) {
    std::vector<std::string> args = {Bin("qxukey-emu"), "serve"};
    args.insert(args.end(), names.begin(), names.end());
    emu_ = std::make_unique<Background>(args);
    ASSERT_TRUE(Eventually([&] {
      return std::all_of(names.begin(), names.end(),
                         [&](const std::string& n) { return std::filesystem::exists(bus_ + n + ".key"); });
    }));
  }
  void Emu(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {Bin("qxukey-emu")};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_EQ(qxtest::Run(all, input).exit, 0) << args[0];
  }

  // The certificates of the stores as qxukey certs --json lists them.
  static nlohmann::json Listed() {
    Result r = qxtest::Run({Bin("qxukey"), "certs", "--json"});
    nlohmann::json all = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(all.is_object()) << r.out;
    return all.is_object() ? all.value("certificates", nlohmann::json::array()) : nlohmann::json::array();
  }
  // store + "|" + common name of every listed certificate bound to a key, with its binding checked on
  // the way.
  Names Certs() {
    Names names;
    for (const nlohmann::json& c : Listed()) {
      if (c.at("container").is_null()) continue;
      const std::string store = c.at("store"), name = c.at("common_name");
      EXPECT_EQ(c.at("provider"), "Pelkor USB KEY Cryptographic Service Provider 0.0.1.0") << c;
      EXPECT_EQ(c.at("provider_type"), 1) << c;
      EXPECT_EQ(c.at("container"), store == "MY" ? "QXUKEY-RSA" : "QXUKEY-SM2") << c;
      EXPECT_EQ(c.at("key_spec"), name.find("Exchange") != std::string::npos ? 1 : 2) << c;
      names.insert(store + "|" + name);
    }
    return names;
  }
  // store|common name|SHA-1 of every certificate in the stores, the user's own included.
  Names Thumbprints() {
    Names all;
    for (const nlohmann::json& c : Listed())
      all.insert(c.at("store").get<std::string>() + "|" + c.at("common_name").get<std::string>() + "|" +
                 c.at("sha1").get<std::string>());
    return all;
  }
  static Names Of(const std::string& label) {
    return {"MY|" + label + " Exchange", "MY|" + label + " Signature", "TAVO-GM|" + label + " SM2 Signature"};
  }
  static Names Both(const Names& a, const Names& b) {
    Names all = a;
    all.insert(b.begin(), b.end());
    return all;
  }
  void StartManager() {
    manager_ = std::make_unique<Manager>();
    ASSERT_TRUE(manager_->Running());
  }

  std::string root_, bus_;
  std::unique_ptr<Background> emu_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(KeyPresenceProgramTest, CertificatesFollowTheKeysAndTheManagerEndsWithTheLastKey) {
  CreateKey("k1", "Alpha", false);
  CreateKey("k2", "Bravo", false);
  Serve({"k1"});
  StartManager();
  ASSERT_TRUE(Eventually([&] { return Certs() == Of("Alpha"); })) << Certs().size();

  Emu({"plug", "k2"});
  ASSERT_TRUE(Eventually([&] { return Certs() == Both(Of("Alpha"), Of("Bravo")); }));

  Emu({"unplug", "k1"});
  ASSERT_TRUE(Eventually([&] { return Certs() == Of("Bravo"); }));
  EXPECT_TRUE(manager_->Running());

  Emu({"unplug", "k2"});
  ASSERT_TRUE(Eventually([&] { return !manager_->Running(); }));
  EXPECT_EQ(manager_->ExitCode(), 0);
  EXPECT_TRUE(Certs().empty());
}

// Certificates named "XAl ..." and "Al ...", and two keys of one customer with the same names: after
// every plug and unplug the stores hold exactly the certificates of the keys plugged in, besides the
// user's own certificates of the same names, and at the end only the user's own.
TEST_F(KeyPresenceProgramTest, StoresHoldExactlyTheCertificatesOfThePluggedKeysWhateverTheirNames) {
  CreateKey("k1", "XAl", false);
  CreateKey("k2", "Al", false);
  CreateKey("k3", "Al", false);
  {
    // The user's own: one without the key's provider property, one of another provider.
    auto db = qx::certstore::Database::Open();
    ASSERT_NE(db, nullptr);
    const qx::certstore::KeyProvInfo softToken{"c", "Some Software Provider", 1, 0, 2};
    const std::vector<uint8_t> mine = qx::test::CertWithCn("Al Signature", 1),
                               theirs = qx::test::CertWithCn("XAl Exchange", 2);
    ASSERT_TRUE(db->AddOrReplace("MY", mine.data(), mine.size(), nullptr));
    ASSERT_TRUE(db->AddOrReplace("MY", theirs.data(), theirs.size(), &softToken));
  }
  const Names own = Thumbprints();
  ASSERT_EQ(own.size(), 2u);

  // The certificates in the stores beyond those of the given sets, once there are three of them.
  auto newKeysCertificates = [&](std::initializer_list<const Names*> known) {
    Names added;
    EXPECT_TRUE(Eventually([&] {
      added = Thumbprints();
      for (const Names* k : known)
        for (const std::string& c : *k) added.erase(c);
      return added.size() == 3;
    })) << added.size();
    return added;
  };
  auto labels = [](const Names& certs) {
    std::multiset<std::string> names;
    for (const std::string& c : certs) names.insert(c.substr(0, c.rfind('|')));
    return names;
  };
  const std::multiset<std::string> xalNames = {"MY|XAl Exchange", "MY|XAl Signature", "TAVO-GM|XAl SM2 Signature"};
  const std::multiset<std::string> alNames = {"MY|Al Exchange", "MY|Al Signature", "TAVO-GM|Al SM2 Signature"};
  auto holdExactly = [&](std::initializer_list<const Names*> keys) {
    Names expected = own;
    for (const Names* k : keys) expected.insert(k->begin(), k->end());
    return Eventually([&] { return Thumbprints() == expected; });
  };

  Serve({"k1"});
  StartManager();
  const Names xal = newKeysCertificates({&own});
  EXPECT_EQ(labels(xal), xalNames);
  Emu({"plug", "k2"});
  const Names al = newKeysCertificates({&own, &xal});
  EXPECT_EQ(labels(al), alNames);

  Emu({"unplug", "k2"});
  EXPECT_TRUE(holdExactly({&xal}));
  Emu({"plug", "k2"});
  EXPECT_TRUE(holdExactly({&xal, &al}));
  Emu({"plug", "k3"});
  const Names al2 = newKeysCertificates({&own, &xal, &al});
  EXPECT_EQ(labels(al2), alNames);

  Emu({"unplug", "k2"});
  EXPECT_TRUE(holdExactly({&xal, &al2}));
  Emu({"unplug", "k1"});
  EXPECT_TRUE(holdExactly({&al2}));
  EXPECT_TRUE(manager_->Running());
  Emu({"unplug", "k3"});
  ASSERT_TRUE(Eventually([&] { return !manager_->Running(); }));
  EXPECT_EQ(manager_->ExitCode(), 0);
  EXPECT_EQ(Thumbprints(), own);
}

// A new container replaces the key's containers: their certificates leave "MY", not those of another
// key whose names contain theirs; what the key had in "TAVO-GM" goes when the key goes.
TEST_F(KeyPresenceProgramTest, ANewContainerTakesOnlyItsKeysOldCertificatesFromMy) {
  CreateKey("k1", "XAl", false);
  CreateKey("k2", "Al", false);
  Serve({"k1", "k2"});
  StartManager();
  auto named = [](const Names& all, const std::string& prefix) {
    Names some;
    for (const std::string& c : all)
      if (c.rfind(prefix, 0) == 0) some.insert(c);
    return some;
  };
  Names all;
  ASSERT_TRUE(Eventually([&] {
    all = Thumbprints();
    return all.size() == 6;
  })) << all.size();
  const Names xal = Both(named(all, "MY|XAl "), named(all, "TAVO-GM|XAl ")),
              alGm = named(all, "TAVO-GM|Al ");
  ASSERT_EQ(xal.size(), 3u);
  ASSERT_EQ(alGm.size(), 1u);

  const std::string k2 = "hid\\vid_0925&pid_1234\\emu&k2";
  ASSERT_EQ(qxtest::Run({Bin("qxukey"), "--key", k2, "create-container", "C1"}).exit, 0);
  EXPECT_EQ(Thumbprints(), Both(xal, alGm));
  Emu({"unplug", "k2"});
  EXPECT_TRUE(Eventually([&] { return Thumbprints() == xal; }));
  manager_->Terminate();
  ASSERT_TRUE(Eventually([&] { return !manager_->Running(); }));
  EXPECT_TRUE(Thumbprints().empty());
}

TEST_F(KeyPresenceProgramTest, EndingTheManagerRemovesTheCertificatesOfItsKeys) {
  CreateKey("k1", "Alpha", false);
  Serve({"k1"});
  StartManager();
  ASSERT_TRUE(Eventually([&] { return Certs() == Of("Alpha"); }));
  manager_->Terminate();
  ASSERT_TRUE(Eventually([&] { return !manager_->Running(); }));
  EXPECT_EQ(manager_->ExitCode(), 0);
  EXPECT_TRUE(Certs().empty());
}

TEST_F(KeyPresenceProgramTest, KeyWithTheFactoryPinIsChangedOnItsKeypadWhenPluggedIn) {
  qx::KeySettings keys;
  std::string error;
  ASSERT_TRUE(qx::LoadKeySettings(qxtest::SourcePath("/config/qxukey-keys.ini"), keys, error)) << error;
  CreateKey("k1", "Alpha", false);
  CreateKey("k3", "Fresh", true);
  Serve({"k1"});
  StartManager();
  ASSERT_TRUE(Eventually([&] { return Certs() == Of("Alpha"); }));
  Emu({"plug", "k3"});
  // The manager waits for the new PIN at the key's keypad; the customer types the old and the new one.
  ASSERT_TRUE(Eventually([&] {
    return qxtest::Run({Bin("qxukey-emu"), "keypad", "k3"}, keys.factoryPin + "#13572468\n").exit == 0;
  }));
  ASSERT_TRUE(Eventually([&] {
    Result info = qxtest::Run({Bin("qxukey"), "--json", "--key", "hid\\vid_0925&pid_1234\\emu&k3", "pin-info"});
    return JsonField(info.out, "factory_pin") == "false";
  }));
  EXPECT_EQ(Certs(), Both(Of("Alpha"), Of("Fresh")));
}

}  // namespace
