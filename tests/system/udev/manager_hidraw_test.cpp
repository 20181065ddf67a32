// The programs on the hidraw path of a real key, on a machine made by umockdev: QXUKeyManager lists
// the keys udev reports, serves them over HIDIOCSFEATURE/HIDIOCGFEATURE (a PIN verified, a signature
// made), follows them out and back in with their certificates, and tells and mends a node the user
// may not open; QXUKeyMonitor starts the manager when udev reports a key; `qxukey doctor` names
// what is wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "../bus/openssl_check.h"
#include "../common/system_env.h"
#include "platform/certstore.h"
#include "platform/msgbus.h"
#include "tests/system/udev/hid_testbed.h"

namespace {

using namespace qxtest;
namespace fs = std::filesystem;
using Labels = std::map<std::string, std::string>;  // key id (upper case) -> label

// Without the right to pass over file modes, as an ordinary user: root would open any node.
const std::vector<std::string> kAsUser = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// \\?\hid#vid_0925&pid_1234#<instance>#{...} -> HID\VID_0925&PID_1234\<INSTANCE>
std::string KeyIdOf(const std::string& path) {
  std::string s = path.substr(4, path.rfind('#') - 4);
  for (char& c : s)
    if (c == '#') c = '\\';
  return Upper(s);
}

nlohmann::json Json(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

class HidrawSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HidTestbed::Preloaded()) << "run under umockdev-wrapper";
    // Real keys only: nothing of the virtual key bus.
    std::ofstream(env_.Path("QXUKeyConfig.ini")) << "[DEVICES]\nVIRTUAL=0\n";
    ::setenv("QXUKEY_CONFIG", env_.Path("QXUKeyConfig.ini").c_str(), 1);
    keys_ = env_.Path("keys");
    fs::create_directories(keys_);
  }
  void TearDown() override { ::unsetenv("QXUKEY_CONFIG"); }

  // The manager as the desktop user runs it: hidden, without root's power over file modes.
  bool StartManagerAsUser() {
    std::vector<std::string> args = kAsUser;
    args.insert(args.end(), {Bin("QXUKeyManager"), "-Hide"});
    env_.manager = std::make_unique<Program>(args, env_.ManagerLog());
    return Eventually([] { return !qx::msgbus::FindWindow("", "TAVO_QXUKEY_HOST_WINDOW").empty(); });
  }
  std::shared_ptr<qx::emu::VirtualKey> Key(const std::string& name, const std::string& label) {
    return MakeKey(keys_, name, label, kTestPin, true);
  }
  Labels Listed() {
    Labels out;
    for (const auto& k : Json(env_.Q({"list"}).out).value("keys", nlohmann::json::array()))
      out[Upper(k.value("key_id", ""))] = k.value("label", "");
    return out;
  }
  static std::vector<std::string> StoreNames(const std::string& store) {
    std::vector<std::string> names;
    auto db = qx::certstore::Database::Open();
    std::vector<qx::certstore::Certificate> certs;
    if (db && db->List(store, certs))
      for (const auto& c : certs) names.push_back(qx::certstore::DisplayName(c.der.data(), c.der.size()));
    std::sort(names.begin(), names.end());
    return names;
  }
  // Registration follows the key list: the stores are waited for.
  static void ExpectStore(const std::string& store, const std::vector<std::string>& names) {
    EXPECT_TRUE(Eventually([&] { return StoreNames(store) == names; }))
        << store << ": " << testing::PrintToString(StoreNames(store));
  }
  static std::vector<uint8_t> CertificateDer(const std::string& name) {
    auto db = qx::certstore::Database::Open();
    std::vector<qx::certstore::Certificate> certs;
    if (db && db->List("MY", certs))
      for (const auto& c : certs)
        if (qx::certstore::DisplayName(c.der.data(), c.der.size()) == name) return c.der;
    return {};
  }
  // A PIN verification and a signature on the key in one run, the signature checked with its
  // certificate.
  void VerifyPinAndSign(const std::string& keyId, const std::string& label) {
    const qx::ByteBuffer digest = qxbus::ossl::Sha256({'p', 'a', 'y', ' ', '1', '0', '0'});
    Result signed_ = env_.Q({"--key", keyId, "--pin-stdin", "sign", "QXUKEY-RSA", "--hex",
                             qx::ToHex(qxbus::ossl::DigestInfoSha256(digest)), "--verify"},
                            std::string(kTestPin) + "\n");
    ASSERT_EQ(signed_.exit, 0) << signed_.out;
    qx::ByteBuffer signature;
    ASSERT_TRUE(qx::FromHex(JsonField(signed_.out, "output"), signature)) << signed_.out;
    qxbus::ossl::Certificate cert = qxbus::ossl::ParseCertificate(CertificateDer(label + " Signature"));
    ASSERT_TRUE(cert.key) << label;
    EXPECT_TRUE(qxbus::ossl::RsaVerifySha256(cert.key.get(), digest, signature));
  }

  HidTestbed bed_;
  SystemEnv env_;  // after the test bed: its programs end before the machine goes
  std::string keys_;
};

TEST_F(HidrawSystemTest, TheManagerServesRealKeysAndFollowsThemOutAndBackInWithTheirCertificates) {
  auto one = Key("one", "Key One");
  const std::string p1 = bed_.Plug(0, one);
  const std::string p2 = bed_.Plug(1, Key("two", "Key Two"));
  ASSERT_FALSE(bed_.Plug(2, Key("sibling", "Sibling"), 0x0925, 0x1235).empty());  // another product
  ASSERT_TRUE(StartManagerAsUser()) << ReadFile(env_.ManagerLog());
  const Labels both = {{KeyIdOf(p1), "Key One"}, {KeyIdOf(p2), "Key Two"}};
  ASSERT_TRUE(Eventually([&] { return Listed() == both; })) << testing::PrintToString(Listed());
  VerifyPinAndSign(KeyIdOf(p1), "Key One");
  const std::vector<std::string> bothCerts = {"Key One Exchange", "Key One Signature", "Key Two Exchange",
                                              "Key Two Signature"};
  ExpectStore("MY", bothCerts);
  ExpectStore("TAVO-GM", {"Key One SM2 Signature", "Key Two SM2 Signature"});

  bed_.Pull(0);
  ASSERT_TRUE(Eventually([&] { return Listed() == Labels{{KeyIdOf(p2), "Key Two"}}; }))
      << ReadFile(env_.ManagerLog()) << testing::PrintToString(Listed());
  ExpectStore("MY", {"Key Two Exchange", "Key Two Signature"});
  ExpectStore("TAVO-GM", {"Key Two SM2 Signature"});

  // Plugged in again it is a new HID device, as with the kernel: a new instance in its path.
  const std::string again = bed_.Plug(0, one);
  ASSERT_NE(again, p1);
  ASSERT_TRUE(Eventually([&] { return Listed().size() == 2; }));
  EXPECT_EQ(Listed()[KeyIdOf(again)], "Key One");
  ExpectStore("MY", bothCerts);
  VerifyPinAndSign(KeyIdOf(again), "Key One");

  // The last key gone ends the manager, and its certificates leave with it.
  bed_.Pull(0);
  bed_.Pull(1);
  EXPECT_EQ(env_.manager->WaitExit(), 0) << ReadFile(env_.ManagerLog());
  EXPECT_TRUE(StoreNames("MY").empty());
  EXPECT_TRUE(StoreNames("TAVO-GM").empty());
}

// udev reports the key before it has access (no rule installed): the manager names the node and the
// rule, the doctor says what to do, and once udev applies the rule (a change of the node), the key
// is opened and served.
TEST_F(HidrawSystemTest, ANodeTheUserMayNotOpenIsNamedAndTheKeyServedOnceUdevGivesAccess) {
  Program logrecv({Bin("qxukey-logrecv")}, env_.Path("trace.log"));
  ASSERT_TRUE(Eventually([] { return !qx::msgbus::FindWindow("", "QXXLOG_RECV_WND").empty(); }));
  ASSERT_TRUE(StartManagerAsUser()) << ReadFile(env_.ManagerLog());

  const std::string locked = bed_.Plug(0, Key("one", "Key One"), 0x0925, 0x1234, 0);
  const std::string open = bed_.Plug(1, Key("two", "Key Two"));
  // Listed with nothing read from it: clients see the label of a key that never told its own.
  const Labels half = {{KeyIdOf(locked), "AKey"}, {KeyIdOf(open), "Key Two"}};
  ASSERT_TRUE(Eventually([&] { return Listed() == half; }))
      << ReadFile(env_.ManagerLog()) << testing::PrintToString(Listed());
  ExpectStore("MY", {"Key Two Exchange", "Key Two Signature"});
  ASSERT_TRUE(Eventually([&] { return ReadFile(env_.Path("trace.log")).find("/dev/hidraw0") != std::string::npos; }));
  const std::string trace = ReadFile(env_.Path("trace.log"));
  EXPECT_NE(trace.find("/dev/hidraw0: no read and write access for this user; the udev rule 70-qxukey.rules"),
            std::string::npos)
      << trace;

  std::vector<std::string> doctor = kAsUser;
  doctor.insert(doctor.end(), {Bin("qxukey"), "doctor"});
  Result text = qxtest::Run(doctor);
  std::printf("qxukey doctor in the test bed:\n%s", text.out.c_str());
  EXPECT_EQ(text.exit, 1);
  doctor.push_back("--json");
  Result json = qxtest::Run(doctor);
  EXPECT_EQ(json.exit, 1);
  std::map<std::string, nlohmann::json> checks;
  for (const auto& c : Json(json.out).value("checks", nlohmann::json::array())) checks[c.value("check", "")] = c;
  ASSERT_TRUE(checks.count("key /dev/hidraw0") && checks.count("key /dev/hidraw1")) << json.out;
  EXPECT_EQ(checks["key /dev/hidraw0"]["status"], "fix");
  EXPECT_EQ(checks["key /dev/hidraw0"]["facts"]["mode"], "0000");
  EXPECT_NE(checks["key /dev/hidraw0"].value("fix", "").find("70-qxukey.rules"), std::string::npos);
  EXPECT_EQ(checks["key /dev/hidraw1"]["status"], "ok");
  EXPECT_EQ(checks["key /dev/hidraw1"]["facts"]["acl_source"], "POSIX ACL via libacl");
  EXPECT_EQ(checks["manager"]["status"], "ok");
  EXPECT_EQ(checks["monitor"]["status"], "fix");
  EXPECT_EQ(checks["runtime folder"]["status"], "ok");
  EXPECT_EQ(checks["key settings"]["status"], "ok");

  // The rule installed and `udevadm trigger` run: udev gives access and tells of a change.
  bed_.Change(0, 0666);
  ASSERT_TRUE(Eventually([&] { return Listed()[KeyIdOf(locked)] == "Key One"; })) << ReadFile(env_.ManagerLog());
  EXPECT_EQ(Listed().size(), 2u);
  ExpectStore("MY", {"Key One Exchange", "Key One Signature", "Key Two Exchange", "Key Two Signature"});
  VerifyPinAndSign(KeyIdOf(locked), "Key One");
  Result healed = qxtest::Run(doctor);
  for (const auto& c : Json(healed.out).value("checks", nlohmann::json::array()))
    if (c.value("check", "").rfind("key ", 0) == 0) {
      EXPECT_EQ(c["status"], "ok") << c.dump();
    }
}

// The kernel tells of a key before udev's rules have given the user its node; udev tells of it once
// they have. A manager that acted on the kernel's word would open too early and keep the key listed
// with nothing on it. Here a second key, plugged after the first was announced, makes sure the
// manager has heard all that came before it.
TEST_F(HidrawSystemTest, AKeyIsServedOnceUdevsRulesHaveGivenTheUserItsNode) {
  ASSERT_TRUE(StartManagerAsUser()) << ReadFile(env_.ManagerLog());
  const std::string early = bed_.PlugBeforeRules(0, Key("one", "Key One"));
  const std::string later = bed_.Plug(1, Key("two", "Key Two"));
  ASSERT_TRUE(Eventually([&] { return Listed()[KeyIdOf(later)] == "Key Two"; })) << testing::PrintToString(Listed());
  bed_.RulesRan(0, 0666);
  EXPECT_TRUE(Eventually([&] { return Listed()[KeyIdOf(early)] == "Key One"; })) << testing::PrintToString(Listed());
  ExpectStore("MY", {"Key One Exchange", "Key One Signature", "Key Two Exchange", "Key Two Signature"});
}

// The monitor listens to the same source: a key that udev reports (plugged in, or its rules applied
// again) starts the manager hidden when none runs. The monitor looks for a running manager among all
// processes, so it runs in a process namespace of its own, where no other test's manager is seen.
TEST_F(HidrawSystemTest, TheMonitorStartsTheManagerWhenUdevReportsAKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a process namespace";
  const std::string bin = env_.Path("bin");
  fs::create_directories(bin + "/real");
  // A stand-in manager notes its arguments and runs on under the manager's name until told to stop.
  fs::copy_file("/bin/cat", bin + "/real/QXUKeyManager");
  ASSERT_EQ(::mkfifo((bin + "/stop").c_str(), 0600), 0);
  std::ofstream(bin + "/QXUKeyManager") << "#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho \"$@\" >> \"$d/started\"\n"
                                           "exec \"$d/real/QXUKeyManager\" \"$d/stop\"\n";
  fs::permissions(bin + "/QXUKeyManager", fs::perms::owner_all);
  // The monitor knows a running manager by its program file, and so does the test: this one's is
  // the test's own.
  const std::string real = bin + "/real/QXUKeyManager";
  auto standInRuns = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) == real) return true;
    }
    return false;
  };
  auto stopStandIn = [&] {
    return Eventually([&] {
      int fd = ::open((bin + "/stop").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }) && Eventually([&] { return !standInRuns(); });
  };
  ::setenv("QXUKEY_PROGRAM_DIR", bin.c_str(), 1);
  Program monitor({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", Bin("QXUKeyMonitor")},
                  env_.Path("monitor.log"));
  ::unsetenv("QXUKEY_PROGRAM_DIR");
  ASSERT_TRUE(Eventually([] { return !qx::msgbus::FindWindow("", "QX_Moril").empty(); })) << ReadFile(env_.Path("monitor.log"));

  ASSERT_FALSE(bed_.Plug(0, Key("one", "Key One")).empty());
  ASSERT_TRUE(Eventually([&] { return ReadFile(bin + "/started") == "-Hide\n"; })) << ReadFile(bin + "/started");
  ASSERT_TRUE(stopStandIn());
  bed_.Change(0, 0666);
  EXPECT_TRUE(Eventually([&] { return ReadFile(bin + "/started") == "-Hide\n-Hide\n"; })) << ReadFile(bin + "/started");
  stopStandIn();
  // unshare ignores SIGTERM while it waits for its child, so a plain stop would wait out its whole
  // time; killed, it takes the monitor with it (--kill-child).
  monitor.Kill(SIGKILL);
}

}  // namespace
