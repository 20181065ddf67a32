// Programs that find the module by registration or by a database, as the customer's browser and
// tools do: GnuTLS's p11tool through p11-kit, NSS's certutil, and ssh-keygen.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkcs11_system.h"

namespace qxtest {
namespace {

class RegisteredPrograms : public Pkcs11System {
 protected:
  // p11-kit ignores a user's module files in a program run as root; as root the program runs as an
  // ordinary user of a user namespace of its own.
  Result AsUser(std::vector<std::string> args) {
    if (::geteuid() == 0) args.insert(args.begin(), {Tool("unshare"), "--user", "--map-user=1000", "--map-group=1000"});
    return Exec(args);
  }
  // The module registered for this test's user only.
  void Register(const std::string& moduleFile) {
    const std::string dir = UserModuleConfigs();
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(moduleFile, dir + "/qxukey.module", std::filesystem::copy_options::overwrite_existing);
  }
};

TEST_F(RegisteredPrograms, P11toolListsTheTokenAndItsCertificatesByUrlThroughP11Kit) {
  Start();
  const std::string moduleFile = Dir("qxukey.module");
  std::ofstream(moduleFile) << "module: " << ModulePath() << "\n";
  Register(moduleFile);

  Result modules = AsUser({Tool("p11-kit"), "list-modules"});
  ASSERT_EQ(modules.exit, 0) << modules.out;
  EXPECT_TRUE(Contains(modules.out, "library-manufacturer: QXUKey")) << modules.out;
  EXPECT_TRUE(Contains(modules.out, "token: Key k1")) << modules.out;

#ifdef QXUKEY_FOREIGN_PRELOAD
  // Under the AddressSanitizer run-time p11tool never ends (p11-kit's exit waits for glibc's locale
  // lock), with or without this module; the plain suite runs it.
  GTEST_SKIP() << "p11tool does not end under the sanitizers' run-time";
#endif
  Result tokens = AsUser({Tool("p11tool"), "--list-tokens"});
  ASSERT_EQ(tokens.exit, 0) << tokens.out;
  EXPECT_TRUE(Contains(tokens.out, "manufacturer=QXUKey;serial=")) << tokens.out;
  EXPECT_TRUE(Contains(tokens.out, "token=Key%20k1")) << tokens.out;

  Result certs = AsUser({Tool("p11tool"), "--list-all-certs", "pkcs11:manufacturer=QXUKey;token=Key%20k1"});
  ASSERT_EQ(certs.exit, 0) << certs.out;
  EXPECT_EQ(Occurrences(certs.out, ";type=cert"), 3u) << certs.out;
  for (const char* label : {"object=QXUKEY-RSA;", "object=QXUKEY-RSA%20exchange;", "object=QXUKEY-SM2;"})
    EXPECT_TRUE(Contains(certs.out, label)) << label << "\n" << certs.out;
  // A certificate read back by its URL is the key's own.
  Result one = AsUser({Tool("p11tool"), "--export",
                       "pkcs11:manufacturer=QXUKey;token=Key%20k1;object=QXUKEY-RSA;type=cert"});
  ASSERT_EQ(one.exit, 0) << one.out;
  EXPECT_EQ(PemBody(one.out), PemBody(ReadFile(CertPem("k1", "QXUKEY-RSA", "sign")))) << one.out;
}

TEST_F(RegisteredPrograms, CertutilListsTheKeysCertificatesAsABrowserSeesThem) {
  Start();
  const std::string db = "sql:" + Dir("nssdb");
  std::filesystem::create_directories(Dir("nssdb"));
  ASSERT_EQ(Exec({Tool("certutil"), "-N", "-d", db, "--empty-password"}).exit, 0);
  // Friendly: the key's certificates are public, listed without the keypad.
  Result add = Exec({Tool("modutil"), "-dbdir", db, "-add", "QXUKey", "-libfile", ModulePath(), "-mechanisms", "FRIENDLY",
                     "-force"}, "\n");
  ASSERT_EQ(add.exit, 0) << add.out;
  Result list = Exec({Tool("modutil"), "-dbdir", db, "-list"});
  EXPECT_TRUE(Contains(list.out, "token: Key k1")) << list.out;
  Result certs = Exec({Tool("certutil"), "-L", "-d", db, "-h", "all"});
  ASSERT_EQ(certs.exit, 0) << certs.out;
  // NSS sees each certificate with its private key: the customer's own ("u").
  for (const char* nick : {"Key k1:QXUKEY-RSA ", "Key k1:QXUKEY-RSA exchange ", "Key k1:QXUKEY-SM2 "})
    EXPECT_TRUE(Contains(certs.out, nick)) << nick << "\n" << certs.out;
  EXPECT_EQ(Occurrences(certs.out, "u,u,u"), 3u) << certs.out;
  Result pem = Exec({Tool("certutil"), "-L", "-d", db, "-n", "Key k1:QXUKEY-RSA", "-a"});
  EXPECT_EQ(PemBody(pem.out), PemBody(ReadFile(CertPem("k1", "QXUKEY-RSA", "sign")))) << pem.out;
}

TEST_F(RegisteredPrograms, SshKeygenPrintsTheKeysRsaPublicKeysEqualToTheCertificates) {
  Start();
  Result keys = Exec({Tool("ssh-keygen"), "-D", ModulePath()});
  ASSERT_EQ(keys.exit, 0) << keys.out;
  for (const char* pair : {"sign", "exchange"}) {
    const std::string pub = PublicPem(CertPem("k1", "QXUKEY-RSA", pair));
    Result fromCert = Exec({Tool("ssh-keygen"), "-i", "-m", "PKCS8", "-f", pub});
    ASSERT_EQ(fromCert.exit, 0) << fromCert.out;
    std::string line = fromCert.out.substr(0, fromCert.out.find('\n'));
    ASSERT_TRUE(Contains(line, "ssh-rsa AAAA")) << line;
    EXPECT_TRUE(Contains(keys.out, line)) << pair << "\n" << keys.out;
  }
  EXPECT_EQ(Occurrences(keys.out, "ssh-rsa "), 2u) << keys.out;
}

}  // namespace
}  // namespace qxtest
