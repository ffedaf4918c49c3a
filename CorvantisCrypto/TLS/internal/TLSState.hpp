// The OpenSSL objects of one TLS session; the socket frees ctx and ssl itself.
#pragma once

#include <memory>

#include <openssl/types.h>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/TLS/TLSSocket.hpp"

namespace corvantis::crypto {

struct TLSSocket::State {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* inputBIO = nullptr;   // owned by ssl
  BIO* outputBIO = nullptr;  // owned by ssl
  bool handshakeComplete = false;
  bool closed = false;
  std::shared_ptr<Certificate> peerCertificate;
};

}  // namespace corvantis::crypto
