// OpenSSL's PKCS#11 engine signing a TLS client authentication with the key, against openssl s_server
// that trusts the test CA which issued the key's certificate.
#include <fcntl.h>
#include <spawn.h>

#include <fstream>

#include "pkcs11_system.h"

namespace qxtest {
namespace {

// openssl s_server on 127.0.0.1, its standard input held open (it ends at end of input) and its
// output in a file.
class TlsServer {
 public:
  TlsServer(std::vector<std::string> args, const std::string& log) : log_(log) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    input_ = in[1];
  }
  ~TlsServer() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Listening() { return Eventually([&] { return Contains(ReadFile(log_), "ACCEPT"); }); }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int input_ = -1;
};

class OpensslTls : public Pkcs11System {
 protected:
  void SetUp() override {
    Start();
    ASSERT_EQ(Ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Dir("server.key"), "-out",
                   Dir("server.pem"), "-subj", "/CN=127.0.0.1", "-days", "2"}).exit,
              0);
    Result dir = Ssl({"version", "-e"});
    std::string engines = dir.out.substr(dir.out.find('"') + 1);
    engines = engines.substr(0, engines.find('"'));
    std::ofstream(Dir("engine.cnf")) << "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                                     << "[pkcs11]\nengine_id = pkcs11\ndynamic_path = " << engines << "/pkcs11.so\n"
                                     << "MODULE_PATH = " << ModulePath() << "\ninit = 0\n";
  }
  // One handshake of s_client with the key's signature key against a server that asks for a client
  // certificate; the client's output. The token asks for no login, so the engine makes none: the
  // customer types the PIN on the key's keypad when the key signs.
  Result Handshake(TlsServer& server, int port, const std::vector<std::string>& tls) {
    EXPECT_TRUE(server.Listening()) << server.Log();
    std::vector<std::string> args = {Tool("openssl"), "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-engine", "pkcs11", "-keyform", "engine", "-key",
                                     "pkcs11:token=Key%20k1;object=QXUKEY-RSA;type=private",
                                     "-cert", CertPem("k1", "QXUKEY-RSA", "sign")};
    args.insert(args.end(), tls.begin(), tls.end());
    return Exec(args, "", {{"OPENSSL_CONF", Dir("engine.cnf")}});
  }
  TlsServer Server(int port, const std::string& version) {
    return TlsServer({Tool("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                      Dir("server.pem"), "-key", Dir("server.key"), "-Verify", "1", "-CAfile", Ca(), version,
                      "-naccept", "1"},
                     Dir("server" + version + ".log"));
  }
};

TEST_F(OpensslTls, Tls12ClientAuthenticationIsSignedByTheKey) {
  const int port = FreePort();
  TlsServer server = Server(port, "-tls1_2");
  KeypadHand hand("k1", {KeypadHand::Act::kPin});
  // The key pads PKCS#1 v1.5 only: the client offers those signatures for its certificate.
  Result client = Handshake(server, port, {"-tls1_2", "-client_sigalgs", "RSA+SHA256:RSA+SHA384"});
  EXPECT_TRUE(Contains(client.out, "Protocol  : TLSv1.2")) << client.out;
  EXPECT_TRUE(Eventually([&] { return Contains(server.Log(), "subject=O = QXUKey Emulator, CN = Key k1 Signature"); }))
      << server.Log() << "\n" << client.out;
  EXPECT_TRUE(Contains(server.Log(), "Client certificate")) << server.Log();
  EXPECT_TRUE(Eventually([&] { return hand.Answered() == 1; })) << hand.Answered();
}

TEST_F(OpensslTls, Tls13CannotAuthenticateTheClientForItWantsPss) {
  const int port = FreePort();
  TlsServer server = Server(port, "-tls1_3");
  Result client = Handshake(server, port, {"-tls1_3"});
  // TLS 1.3 signs a client's RSA certificate with PSS only; the module refuses the raw RSA that needs.
  EXPECT_TRUE(Contains(client.out, "Mechanism invalid")) << client.out;
  EXPECT_FALSE(Contains(server.Log(), "Client certificate")) << server.Log();
}

}  // namespace
}  // namespace qxtest
