// The manager as its clients meet it: an emulated key server with two keys, QXUKeyManager (its
// windows, when built with them, on no display), and qxukey for every request.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "processes.h"
#include "base/bytes.h"

namespace {

using namespace qxtest;

constexpr char kPin[] = "24681357";

class ManagerSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxukey-broker-sys-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0700);
    runtime_ = root_ + "/run";
    data_ = root_ + "/data";
    ::mkdir(runtime_.c_str(), 0700);
    ::mkdir(data_.c_str(), 0700);
    ::setenv("QXUKEY_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("QXUKEY_DATA_DIR", data_.c_str(), 1);
    // The manager shows its windows on no display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "create", "k1", "--label", "Alpha", "--pin"}, std::string(kPin) + "\n").exit, 0);
    ASSERT_EQ(qxtest::Run({Bin("qxukey-emu"), "create", "k2", "--factory-pin"}).exit, 0);
    emu_ = std::make_unique<Background>(std::vector<std::string>{Bin("qxukey-emu"), "serve"});
    ASSERT_TRUE(Eventually([&] {
      return std::filesystem::exists(runtime_ + "/hidbus/k1.key") && std::filesystem::exists(runtime_ + "/hidbus/k2.key");
    }));
    manager_ = std::make_unique<Background>(std::vector<std::string>{Bin("QXUKeyManager"), "-Hide"});
    ASSERT_TRUE(Eventually([&] { return JsonField(Q({"list"}).out, "count") == "2"; }));
    // k2 still has the factory PIN: the manager makes the customer change it on the keypad first,
    // holding the key meanwhile. The customer cancels, and k2 keeps its factory PIN.
    ASSERT_TRUE(Eventually([&] { return qxtest::Run({Bin("qxukey-emu"), "keypad", "k2", "--cancel"}).exit == 0; }));
  }
  void TearDown() override {
    manager_.reset();
    emu_.reset();
    std::filesystem::remove_all(root_);
  }

  // qxukey --json with args.
  Result Q(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {Bin("qxukey"), "--json"});
    return qxtest::Run(args, input);
  }
  std::string File(const std::string& name) const { return root_ + "/" + name; }
  static std::vector<uint8_t> Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static std::vector<uint8_t> Hex(const std::string& h) {
    qx::ByteBuffer b;
    EXPECT_TRUE(qx::FromHex(h, b)) << h;
    return b;
  }
  void VerifyPin(const std::string& key = "") {
    std::vector<std::string> args = {"--pin-stdin", "verify-pin"};
    if (!key.empty()) args.insert(args.begin(), {"--key", key});
    ASSERT_EQ(Q(args, std::string(kPin) + "\n").exit, 0);
  }

  std::string root_, runtime_, data_;
  std::unique_ptr<Background> emu_, manager_;
};

TEST_F(ManagerSystemTest, HelloListAndPinInformation) {
  Result hello = Q({"hello"});
  EXPECT_EQ(hello.exit, 0);
  EXPECT_NE(JsonField(hello.out, "token"), "0");
  EXPECT_NE(JsonField(hello.out, "token"), "");
  EXPECT_EQ(Q({"ping"}).exit, 0);

  Result list = Q({"list"});
  EXPECT_NE(list.out.find("\"label\":\"Alpha\",\"key_id\":\"hid\\\\vid_0925&pid_1234\\\\emu&k1\""), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("\"label\":\"AKey\",\"key_id\":\"hid\\\\vid_0925&pid_1234\\\\emu&k2\""), std::string::npos)
      << list.out;

  Result info = Q({"pin-info"});
  EXPECT_EQ(info.exit, 0);
  EXPECT_EQ(JsonField(info.out, "factory_pin"), "false");
  Result factory = Q({"--key", "hid\\vid_0925&pid_1234\\emu&k2", "pin-info"});
  EXPECT_EQ(factory.exit, 0);
  EXPECT_EQ(JsonField(factory.out, "factory_pin"), "true");
  // A key that is not plugged in.
  EXPECT_EQ(Q({"--key", "hid\\vid_0925&pid_1234\\emu&zz", "pin-info"}).exit, 5);
  // Unknown codes are never answered.
  EXPECT_EQ(Q({"--timeout", "300", "raw", std::string(540 * 2 - 2, '0').insert(0, "40")}).exit, 4);
}

TEST_F(ManagerSystemTest, PinFromTheClientAndFromTheKeypad) {
  Result wrong = Q({"--pin-stdin", "verify-pin"}, "11112222\n");
  EXPECT_EQ(wrong.exit, 1);
  EXPECT_EQ(JsonField(wrong.out, "status"), std::to_string(0x8010002Au));
  VerifyPin();

  // The second key has never been verified: its PIN is typed on its keypad.
  Result typed;
  std::thread client([&] { typed = Q({"--key", "hid\\vid_0925&pid_1234\\emu&k2", "verify-pin", "--keypad"}); });
  bool sent = Eventually([&] { return qxtest::Run({Bin("qxukey-emu"), "keypad", "k2"}, "12345678\n").exit == 0; });
  client.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(typed.exit, 0) << typed.out;
}

TEST_F(ManagerSystemTest, ContainerKeysSignaturesAndCertificate) {
  ASSERT_EQ(Q({"create-container", "C1"}).exit, 0);
  // A verification serves only the run that made it: one of its own does not let another run generate.
  VerifyPin();
  Result refused = Q({"gen-rsa", "C1", "--bits", "2048"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(JsonField(refused.out, "status"), std::to_string(0x8010006Au));
  ASSERT_EQ(Q({"--pin-stdin", "gen-rsa", "C1", "--bits", "2048", "--verify"}, std::string(kPin) + "\n").exit, 0);
  Result pub = Q({"export-rsa", "C1", "--pem", File("rsa.pem")});
  ASSERT_EQ(pub.exit, 0);
  EXPECT_EQ(JsonField(pub.out, "exponent"), "65537");
  EXPECT_EQ(JsonField(pub.out, "bits"), "2048");

  // RSA: the key signs a SHA-256 DigestInfo; OpenSSL checks it as a SHA-256 signature of the data.
  const std::string data = "transfer 100.00 to 6222 0000 1234";
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  std::vector<uint8_t> info = Hex("3031300D060960864801650304020105000420");
  info.insert(info.end(), digest, digest + 32);
  Result sig = Q({"--pin-stdin", "sign", "C1", "--hex", qx::ToHex(info.data(), info.size()), "--verify"},
                 std::string(kPin) + "\n");
  ASSERT_EQ(sig.exit, 0) << sig.out;
  std::vector<uint8_t> signature = Hex(JsonField(sig.out, "output"));
  FILE* f = std::fopen(File("rsa.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* rsa = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(rsa, nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, rsa), 1);
  EXPECT_EQ(EVP_DigestVerify(md, signature.data(), signature.size(), reinterpret_cast<const uint8_t*>(data.data()),
                             data.size()),
            1);
  EVP_MD_CTX_free(md);

  // A certificate of that key pair, written and read back byte for byte.
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Customer One"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, rsa);
  EVP_PKEY* signer = EVP_RSA_gen(1024);
  ASSERT_GT(X509_sign(cert, signer, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert, &der);
  ASSERT_GT(derLen, 0);
  std::ofstream(File("cert.der"), std::ios::binary).write(reinterpret_cast<char*>(der), derLen);
  VerifyPin();  // the signature used up the verification
  ASSERT_EQ(Q({"write-cert", "C1", "--in", File("cert.der")}).exit, 0);
  ASSERT_EQ(Q({"read-cert", "C1", "--out", File("back.der")}).exit, 0);
  EXPECT_EQ(Read(File("back.der")), std::vector<uint8_t>(der, der + derLen));
  EXPECT_EQ(Q({"read-cert", "C1", "--spec", "exchange"}).exit, 1);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(signer);
  EVP_PKEY_free(rsa);

  // SM2: the key signs a digest; OpenSSL checks r and s against the exported public key.
  ASSERT_EQ(Q({"--pin-stdin", "gen-ecc", "C1", "--spec", "exchange", "--verify"}, std::string(kPin) + "\n").exit, 0);
  ASSERT_EQ(Q({"export-ecc", "C1", "--spec", "exchange", "--pem", File("sm2.pem")}).exit, 0);
  Result esig = Q({"--pin-stdin", "ecc-sign", "C1", "--spec", "exchange", "--hex", qx::ToHex(digest, 32), "--verify"},
                  std::string(kPin) + "\n");
  ASSERT_EQ(esig.exit, 0) << esig.out;
  std::vector<uint8_t> r = Hex(JsonField(esig.out, "r")), s = Hex(JsonField(esig.out, "s"));
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(r.data(), 32, nullptr), BN_bin2bn(s.data(), 32, nullptr));
  unsigned char* esDer = nullptr;
  int esLen = i2d_ECDSA_SIG(es, &esDer);
  f = std::fopen(File("sm2.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* sm2 = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(sm2, nullptr);
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(sm2, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(vctx), 1);
  EXPECT_EQ(EVP_PKEY_verify(vctx, esDer, static_cast<size_t>(esLen), digest, 32), 1);
  digest[0] ^= 1;
  EXPECT_NE(EVP_PKEY_verify(vctx, esDer, static_cast<size_t>(esLen), digest, 32), 1);
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_free(sm2);
  OPENSSL_free(esDer);
  ECDSA_SIG_free(es);

  Result containers = Q({"containers"});
  EXPECT_EQ(JsonField(containers.out, "count"), "1");
  EXPECT_EQ(JsonField(containers.out, "signature_certificate"), "true");
  EXPECT_EQ(JsonField(containers.out, "exchange_algorithm"), "SM2 exchange");
  EXPECT_EQ(JsonField(containers.out, "exchange_algorithm_id"), std::to_string(0xBE00));
}

TEST_F(ManagerSystemTest, RandomBytesAndTheirLimit) {
  Result a = Q({"random", "16"}), b = Q({"random", "16"});
  ASSERT_EQ(a.exit, 0);
  EXPECT_EQ(JsonField(a.out, "random").size(), 32u);
  EXPECT_NE(JsonField(a.out, "random"), JsonField(b.out, "random"));
  Result tooMany = Q({"random", "33"});
  EXPECT_EQ(tooMany.exit, 1);
  EXPECT_EQ(JsonField(tooMany.out, "status"), std::to_string(0x80100011u));
}

TEST_F(ManagerSystemTest, ReservationFromTwoSessions) {
  EXPECT_EQ(Q({"--session", "1234", "reserve"}).exit, 0);
  EXPECT_EQ(Q({"--session", "5678", "pin-info"}).exit, 6);
  EXPECT_EQ(Q({"--session", "5678", "release"}).exit, 6);
  EXPECT_EQ(Q({"--session", "1234", "pin-info"}).exit, 0);
  // The other key is not reserved.
  EXPECT_EQ(Q({"--session", "5678", "--key", "hid\\vid_0925&pid_1234\\emu&k2", "pin-info"}).exit, 0);
  EXPECT_EQ(Q({"--session", "1234", "release"}).exit, 0);
  EXPECT_EQ(Q({"--session", "5678", "pin-info"}).exit, 0);
}

TEST_F(ManagerSystemTest, SecondManagerEndsAtOnceAndTheFirstGoesOn) {
  for (const char* tail : {"-Hide", "-hIDE"}) {
    Result second = qxtest::Run({Bin("QXUKeyManager"), tail});
    EXPECT_EQ(second.exit, 0) << tail;
  }
  EXPECT_EQ(qxtest::Run({Bin("QXUKeyManager")}).exit, 0);  // asks the first to show itself and ends
  EXPECT_EQ(Q({"hello"}).exit, 0);
  EXPECT_EQ(manager_->Stop(), 0);  // SIGTERM ends it cleanly
  EXPECT_EQ(Q({"hello"}).exit, 3);
}

}  // namespace

namespace {

// A transfer shown on the key waits for the customer's button: confirm answers 0, cancel answers the
// cancellation status. The screen shows something before either button is pressed.
TEST_F(ManagerSystemTest, TransactionConfirmedOrCancelledOnTheKey) {
  const std::string xml = "<SignData><TradeType name=\"转账\"/><Fields><F name=\"金额\">100.00</F></Fields></SignData>";
  std::ofstream(File("tx.xml"), std::ios::binary) << xml;
  // The text picture draws lit pixels as '#' inside a frame.
  auto screenShows = [] {
    return qxtest::Run({Bin("qxukey-emu"), "screen", "k1", "--text"}).out.find('#') != std::string::npos;
  };
  struct Case {
    const char* button;
    int exit;
    std::string status;
  };
  const Case cases[] = {{"confirm", 0, "0"}, {"cancel", 1, std::to_string(0x8010006Eu)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // The previous transaction's screen is cleared before the next one is drawn.
    ASSERT_TRUE(Eventually([&] { return !screenShows(); }));
    Result shown;
    std::thread client([&] { shown = Q({"--key", "hid\\vid_0925&pid_1234\\emu&k1", "show-transaction", "--in", File("tx.xml")}); });
    bool onScreen = Eventually(screenShows);
    // The key arms its buttons only after drawing: until then a press is refused.
    bool pressed = onScreen && Eventually([&] { return qxtest::Run({Bin("qxukey-emu"), "press", "k1", c.button}).exit == 0; });
    client.join();
    EXPECT_TRUE(onScreen);
    EXPECT_TRUE(pressed);
    EXPECT_EQ(shown.exit, c.exit) << shown.out;
    EXPECT_EQ(JsonField(shown.out, "status"), c.status) << shown.out;
  }
}

}  // namespace
