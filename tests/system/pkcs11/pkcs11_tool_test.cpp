// OpenSC's pkcs11-tool on the module: what it lists, every RSA mechanism's signature checked by
// OpenSSL, decryption of what OpenSSL encrypted, its own test run, and an enrolment that leaves the
// bank's containers alone.
#include <fstream>

#include "pkcs11_system.h"

namespace qxtest {
namespace {

class Pkcs11Tool : public Pkcs11System {
 protected:
  // The CKA_ID of the object labelled so, as pkcs11-tool prints it.
  std::string IdOf(const std::string& listing, const std::string& label) {
    size_t at = listing.find("label:      " + label + "\n");
    if (at == std::string::npos) return "";
    at = listing.find("ID:", at);
    size_t start = listing.find_first_not_of(' ', at + 3), end = listing.find('\n', start);
    return listing.substr(start, end - start);
  }
  std::vector<uint8_t> Bytes(const std::string& path) {
    std::string s = ReadFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
};

TEST_F(Pkcs11Tool, ListsSignsWithEveryMechanismDecryptsAndPassesItsOwnTest) {
  Start();
  Result slots = P11({"-L"});
  ASSERT_EQ(slots.exit, 0) << slots.out;
  EXPECT_TRUE(Contains(slots.out, "token label        : Key k1")) << slots.out;
  EXPECT_TRUE(Contains(slots.out, "PIN pad present")) << slots.out;
  EXPECT_TRUE(Contains(slots.out, "(empty)")) << slots.out;  // where the next key will appear

  Result mechs = P11({"-M"});
  for (const char* m : {"RSA-PKCS,", "SHA1-RSA-PKCS,", "SHA256-RSA-PKCS,", "SHA384-RSA-PKCS,", "SHA512-RSA-PKCS,",
                        "RSA-PKCS-KEY-PAIR-GEN,"})
    EXPECT_TRUE(Contains(mechs.out, m)) << m << "\n" << mechs.out;
  EXPECT_FALSE(Contains(mechs.out, "PSS")) << mechs.out;

  Result objects = P11({"-O", "--login", "--pin", kTestPin});
  ASSERT_EQ(objects.exit, 0) << objects.out;
  EXPECT_EQ(Occurrences(objects.out, "Certificate Object"), 3u) << objects.out;
  EXPECT_EQ(Occurrences(objects.out, "Private Key Object"), 3u) << objects.out;
  const std::string sigId = IdOf(objects.out, "QXUKEY-RSA"), exId = IdOf(objects.out, "QXUKEY-RSA exchange");
  ASSERT_FALSE(sigId.empty());
  ASSERT_FALSE(exId.empty());
  EXPECT_NE(sigId, exId);

  const std::string data = Dir("data.txt"), sig = Dir("sig.bin"), pub = PublicPem(CertPem("k1", "QXUKEY-RSA", "sign"));
  std::ofstream(data) << "transfer 100 CNY to account 6222";
  struct Case {
    const char* mech;
    const char* digest;
  } cases[] = {{"SHA1-RSA-PKCS", "-sha1"}, {"SHA256-RSA-PKCS", "-sha256"}, {"SHA384-RSA-PKCS", "-sha384"},
               {"SHA512-RSA-PKCS", "-sha512"}};
  for (const Case& c : cases) {
    Result r = P11({"--sign", "-m", c.mech, "--id", sigId, "--login", "--pin", kTestPin, "-i", data, "-o", sig});
    ASSERT_EQ(r.exit, 0) << c.mech << "\n" << r.out;
    Result v = Ssl({"dgst", c.digest, "-verify", pub, "-signature", sig, data});
    EXPECT_EQ(v.exit, 0) << c.mech << "\n" << v.out;
  }
  // CKM_RSA_PKCS signs the DigestInfo it is given: OpenSSL recovers exactly those bytes.
  const std::string info = Dir("digestinfo.bin");
  Result di = Ssl({"dgst", "-sha256", "-binary", "-out", Dir("digest.bin"), data});
  std::string digestInfo = std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) +
                           ReadFile(Dir("digest.bin"));
  std::ofstream(info, std::ios::binary) << digestInfo;
  ASSERT_EQ(P11({"--sign", "-m", "RSA-PKCS", "--id", sigId, "--login", "--pin", kTestPin, "-i", info, "-o", sig}).exit, 0);
  Result recovered = Ssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-in", sig, "-out", Dir("rec.bin")});
  ASSERT_EQ(recovered.exit, 0) << recovered.out;
  EXPECT_EQ(ReadFile(Dir("rec.bin")), digestInfo);

  // What OpenSSL encrypts for the exchange certificate, the exchange key decrypts.
  const std::string exPub = PublicPem(CertPem("k1", "QXUKEY-RSA", "exchange")), enc = Dir("enc.bin"), dec = Dir("dec.txt");
  ASSERT_EQ(Ssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", exPub, "-in", data, "-out", enc}).exit, 0);
  Result d = P11({"--decrypt", "-m", "RSA-PKCS", "--id", exId, "--login", "--pin", kTestPin, "-i", enc, "-o", dec});
  ASSERT_EQ(d.exit, 0) << d.out;
  EXPECT_EQ(ReadFile(dec), ReadFile(data));

  // Its own test signs many times in one run: the login's verification serves the first signature, and
  // the customer types the PIN on the keypad for each further one.
  KeypadHand hand("k1", {}, true);
  Result test = P11({"--test", "--login", "--pin", kTestPin});
  EXPECT_EQ(test.exit, 0) << test.out;
  EXPECT_TRUE(Contains(test.out, "No errors")) << test.out;
  EXPECT_TRUE(Contains(test.out, "all 4 signature functions seem to work")) << test.out;
  EXPECT_GT(hand.Answered(), 0);
}

TEST_F(Pkcs11Tool, KeyGenerationNeverTakesTheBanksContainersAndNeverDropsAnId) {
  Start();
  const std::string before = env_.Q({"containers"}).out;
  ASSERT_TRUE(Contains(before, "QXUKEY-SM2")) << before;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* rv;
  } cases[] = {
      // Making a container empties the key first: a new name finds no room beside the bank's.
      {"a new container", {"--label", "mynewkey"}, "CKR_DEVICE_MEMORY"},
      // The key's pairs are known by IDs of their public keys; one of the caller's would be lost.
      {"an ID of the caller's", {"--label", "QXUKEY-RSA", "--id", "0102"}, "CKR_ATTRIBUTE_VALUE_INVALID"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--keypairgen", "--key-type", "rsa:1024", "--login", "--pin", kTestPin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result gen = P11(args);
    EXPECT_NE(gen.exit, 0) << c.what << "\n" << gen.out;
    EXPECT_TRUE(Contains(gen.out, c.rv)) << c.what << "\n" << gen.out;
  }
  EXPECT_EQ(env_.Q({"containers"}).out, before);
  Result objects = P11({"-O"});
  EXPECT_EQ(Occurrences(objects.out, "Certificate Object"), 3u) << objects.out;
}

TEST_F(Pkcs11Tool, GeneratesAPairInPlaceOfANamedOneAndWritesTheCertificateTheBankIssuedForIt) {
  Start();
  const std::string oldId = IdOf(P11({"-O"}).out, "QXUKEY-RSA");
  const std::string exchangeId = IdOf(P11({"-O"}).out, "QXUKEY-RSA exchange");
  Result gen = P11({"--keypairgen", "--key-type", "rsa:2048", "--label", "QXUKEY-RSA", "--usage-sign", "--login", "--pin",
                    kTestPin});
  ASSERT_EQ(gen.exit, 0) << gen.out;
  Result objects = P11({"-O"});
  // The new pair is found by its own ID: the first object labelled so is its private key.
  const std::string id = IdOf(objects.out, "QXUKEY-RSA");
  ASSERT_FALSE(id.empty()) << objects.out;
  EXPECT_NE(id, oldId);
  // Only that pair changed: the exchange pair and the SM2 container are as they were.
  EXPECT_EQ(IdOf(objects.out, "QXUKEY-RSA exchange"), exchangeId) << objects.out;
  EXPECT_EQ(Occurrences(objects.out, "label:      QXUKEY-SM2\n"), 3u) << objects.out;

  // The bank certifies the new public key.
  const std::string pubDer = Dir("new.pub.der"), pubPem = Dir("new.pub.pem"), csr = Dir("any.csr");
  const std::string cert = Dir("new.pem"), certDer = Dir("new.der");
  ASSERT_EQ(P11({"--read-object", "--type", "pubkey", "--id", id, "-o", pubDer}).exit, 0);
  ASSERT_EQ(Ssl({"pkey", "-pubin", "-inform", "der", "-in", pubDer, "-out", pubPem}).exit, 0);
  ASSERT_EQ(Ssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", Dir("throwaway.key"), "-subj",
                 "/O=Bank/CN=Enrolled Customer", "-out", csr}).exit, 0);
  Result issued = Ssl({"x509", "-req", "-in", csr, "-CA", Ca(), "-CAkey", CaKey(), "-force_pubkey", pubPem, "-days",
                       "30", "-set_serial", "4660", "-out", cert});
  ASSERT_EQ(issued.exit, 0) << issued.out;
  ASSERT_EQ(Ssl({"x509", "-in", cert, "-outform", "der", "-out", certDer}).exit, 0);
  Result write = P11({"--write-object", certDer, "--type", "cert", "--id", id, "--label", "QXUKEY-RSA", "--login",
                      "--pin", kTestPin});
  ASSERT_EQ(write.exit, 0) << write.out;

  // The key holds it beside the new keys, and it signs for it.
  Result read = env_.Q({"read-cert", "QXUKEY-RSA", "--out", Dir("back.der")});
  ASSERT_EQ(read.exit, 0) << read.out;
  EXPECT_EQ(Bytes(Dir("back.der")), Bytes(certDer));
  objects = P11({"-O"});
  EXPECT_EQ(Occurrences(objects.out, "ID:         " + id), 3u) << objects.out;
  const std::string data = Dir("data.txt"), sig = Dir("sig.bin");
  std::ofstream(data) << "first signature with the new key";
  ASSERT_EQ(P11({"--sign", "-m", "SHA256-RSA-PKCS", "--id", id, "--login", "--pin", kTestPin, "-i", data, "-o", sig}).exit,
            0);
  EXPECT_EQ(Ssl({"dgst", "-sha256", "-verify", PublicPem(cert), "-signature", sig, data}).exit, 0);
}

}  // namespace
}  // namespace qxtest
