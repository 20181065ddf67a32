#pragma once
// The bank's side of a TLS 1.2 handshake with client authentication, in the bench's own process: it
// requires a certificate of the given CA and times each handshake from the accepted connection to
// its end, so that the client program's start is not counted.
#include <openssl/ssl.h>

#include <string>

namespace qxbench {

class TlsServer {
 public:
  // Listens on 127.0.0.1 (a free port) with a certificate of its own; clients must present a
  // certificate issued by the CA in caPem. ok() says whether all of it worked.
  explicit TlsServer(const std::string& caPem);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool ok() const { return ctx_ != nullptr && listener_ >= 0; }
  int port() const { return port_; }
  // Accepts one connection and completes its handshake; its length in milliseconds, or a negative
  // value when it failed or the client presented no certificate the CA issued.
  double HandshakeMs();

 private:
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
};

}  // namespace qxbench
