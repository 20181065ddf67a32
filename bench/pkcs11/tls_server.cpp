#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qxbench {
namespace {

// A throwaway P-256 key and a self-signed certificate for it; the client is told to take it.
bool OwnCertificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    ok = X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0 &&
         SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

TlsServer::TlsServer(const std::string& caPem) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // The key pads PKCS#1 v1.5 itself: TLS 1.3 would want RSA-PSS of the client.
  bool ok = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION) == 1 && OwnCertificate(ctx_) &&
            SSL_CTX_load_verify_locations(ctx_, caPem.c_str(), nullptr) == 1;
  if (!ok) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return;
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Every handshake is a full one, with the client's signature.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
}

TlsServer::~TlsServer() {
  if (listener_ >= 0) close(listener_);
  SSL_CTX_free(ctx_);
}

double TlsServer::HandshakeMs() {
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  SSL* ssl = SSL_new(ctx_);
  const bool done = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1 &&
                    SSL_get_verify_result(ssl) == X509_V_OK;
  const auto end = std::chrono::steady_clock::now();
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  close(fd);
  return done ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

}  // namespace qxbench
