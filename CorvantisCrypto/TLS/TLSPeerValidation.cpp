// Peer validation after the handshake, the context's trust store, identities loaded into a
// session, and the client-certificate callback with its registry.
#include <map>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLError.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"
#include "CorvantisCrypto/TLS/TLSSocket.hpp"
#include "CorvantisCrypto/TLS/internal/TLSState.hpp"

namespace corvantis::crypto {

namespace {

constexpr const char* kNoPeerCertificate = "No peer certificate was presented";

X509* decodeCertificate(const Data& der) { return decodeDERStrict<X509>(der, d2i_X509, X509_free); }

std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}

std::map<const SSL*, std::weak_ptr<TLSSocket>>& registry() {
  static std::map<const SSL*, std::weak_ptr<TLSSocket>> entries;
  return entries;
}

// The leaf with the intermediates the peer sent linked behind it, for the system's check.
std::shared_ptr<Certificate> peerChain(const Certificate& leaf, SSL* ssl) {
  auto head = Certificate::fromDerData(leaf.derData(), Certificate::PreferredBacking::openSSL);
  if (!head) return nullptr;
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  std::shared_ptr<Certificate> tail = head;
  const Data leafDER = leaf.derData();
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* x509 = sk_X509_value(sent, i);
    const int length = i2d_X509(x509, nullptr);
    if (length <= 0) continue;
    Data der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(x509, &cursor);
    if (der == leafDER) continue;  // a client's list starts with the leaf itself
    auto link = Certificate::fromDerData(der, Certificate::PreferredBacking::openSSL);
    if (!link) continue;
    tail->setChainedCertificate(link);
    tail = link;
  }
  return head;
}

}  // namespace

void TLSSocket::validatePeer(State& state) {
  const auto& validation = configuration_.peerValidation.value;
  const auto& peer = state.peerCertificate;

  if (const auto* system = std::get_if<PeerValidation::TrustSystem>(&validation)) {
    if (!peer) throw TLSError::validationFailed(kNoPeerCertificate);
    const std::string_view host = trimmingWhitespaceAndNewlines(system->hostName);
    if (!host.empty()) {
      auto chain = peerChain(*peer, state.ssl);
      if (chain && chain->evaluateServerTrustTrimmedHost(host, false, "Tamberlyn", system->additionalTrustedCA) ==
                       Certificate::CertificateTrustState::trusted) {
        return;
      }
    }
    throw TLSError::validationFailed("System trust validation failed for host " + system->hostName);
  }

  if (const auto* authority = std::get_if<PeerValidation::TrustCertificateAuthority>(&validation)) {
    if (!peer) throw TLSError::validationFailed(kNoPeerCertificate);
    if (!authority->certificate ||
        !verifyPeerAgainstCA(*peer, *authority->certificate, authority->hostName, state.ssl)) {
      throw TLSError::validationFailed(authority->hostName ? "CA validation failed for host " + *authority->hostName
                                                           : std::string("CA validation failed"));
    }
    return;
  }

  if (const auto* pin = std::get_if<PeerValidation::PinCertificate>(&validation)) {
    if (!peer) throw TLSError::validationFailed(kNoPeerCertificate);
    if (pin->certificate) {
      if (peer->derChain() == pin->certificate->derChain()) return;
      if (sha256HexDigest(peer->derData()) == sha256HexDigest(pin->certificate->derData())) return;
    }
    throw TLSError::validationFailed("Peer certificate does not match the pinned certificate");
  }

  if (const auto* pin = std::get_if<PeerValidation::PinPublicKeySHA256>(&validation)) {
    const auto digest = peer ? peer->publicKeySHA256() : std::nullopt;
    if (!digest) throw TLSError::validationFailed("Unable to obtain peer public key hash");
    if (*digest != pin->digest) throw TLSError::validationFailed("Peer public key hash does not match pinned hash");
    return;
  }

  if (const auto* custom = std::get_if<PeerValidation::Custom>(&validation)) {
    PeerValidationContext context;
    context.role = configuration_.role;
    context.certificate = peer;
    if (state.ssl != nullptr) {
      context.negotiatedTLSVersion = tlsVersionFromRawValue(SSL_version(state.ssl));
      if (const SSL_CIPHER* cipher = SSL_get_current_cipher(state.ssl)) {
        context.negotiatedCipherSuite = SSL_CIPHER_get_name(cipher);
      }
    }
    if (!custom->validator || !custom->validator(context)) {
      throw TLSError::validationFailed("Custom validator rejected the peer certificate");
    }
    return;
  }
  // disabled
}

bool TLSSocket::verifyPeerAgainstCA(const Certificate& peer, const Certificate& certificateAuthority,
                                    const std::optional<std::string>& hostName, SSL* ssl) const {
  X509* leaf = decodeCertificate(peer.derData());
  if (leaf == nullptr) return false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = store != nullptr && ctx != nullptr;
  int added = 0;
  for (const Data& der : ok ? certificateAuthority.derChain() : std::vector<Data>{}) {
    X509* anchor = decodeCertificate(der);
    if (anchor == nullptr) continue;
    if (X509_STORE_add_cert(store, anchor) == 1) {
      ++added;
    } else {
      ERR_clear_error();
    }
    X509_free(anchor);
  }
  ok = ok && added > 0;
  STACK_OF(X509)* untrusted = ssl != nullptr ? SSL_get_peer_cert_chain(ssl) : nullptr;
  ok = ok && X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1 && X509_verify_cert(ctx) == 1;
  const int purpose = configuration_.role == Role::client ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT;
  ok = ok && X509_check_purpose(leaf, purpose, 0) == 1;
  if (ok && hostName) ok = X509_check_host(leaf, hostName->c_str(), hostName->size(), 0, nullptr) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leaf);
  ERR_clear_error();
  return ok;
}

void TLSSocket::installTrustedCA(const Certificate& certificateAuthority) {
  std::shared_ptr<State> state;
  {
    std::lock_guard guard(stateLock_);
    state = state_;
  }
  if (!state) throw TLSError::internalError("TLS state was not initialized");
  ERR_clear_error();
  X509_STORE* store = SSL_CTX_get_cert_store(state->ctx);
  if (store == nullptr) throw TLSError::openSSL(opensslErrorDescription("Unable to retrieve SSL trust store"));
  for (const Data& der : certificateAuthority.derChain()) {
    X509* anchor = decodeCertificate(der);
    if (anchor == nullptr) continue;
    if (X509_STORE_add_cert(store, anchor) != 1) ERR_clear_error();
    X509_free(anchor);
  }
}

void TLSSocket::loadIdentity(const Identity& identity, SSL* ssl) {
  if (!identity.certificate()) throw TLSError::invalidArgument("Unable to load certificate for TLS identity");
  X509* certificate = decodeCertificate(identity.certificate()->derData());
  if (certificate == nullptr) throw TLSError::invalidArgument("Unable to load certificate for TLS identity");
  EVP_PKEY* key = identity.key() ? identity.key()->makeOpenSSLKey() : nullptr;
  if (key == nullptr) {
    X509_free(certificate);
    throw TLSError::invalidArgument("Unable to load private key for TLS identity");
  }
  auto fail = [&](TLSError error) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    throw error;
  };
  ERR_clear_error();
  if (SSL_use_certificate(ssl, certificate) != 1) {
    fail(TLSError::openSSL(opensslErrorDescription("Failed to set TLS certificate")));
  }
  if (SSL_ctrl(ssl, SSL_CTRL_CHAIN, 0, nullptr) != 1) ERR_clear_error();
  const std::vector<Data> chain = identity.certificate()->derChain();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509* link = decodeCertificate(chain[i]);
    if (link == nullptr) fail(TLSError::invalidArgument("Unable to load certificate chain for TLS identity"));
    ERR_clear_error();
    const long added = SSL_ctrl(ssl, SSL_CTRL_CHAIN_CERT, 1, link);
    X509_free(link);
    if (added != 1) fail(TLSError::openSSL(opensslErrorDescription("Failed to set TLS certificate chain")));
  }
  ERR_clear_error();
  if (SSL_use_PrivateKey(ssl, key) != 1) {
    fail(TLSError::openSSL(opensslErrorDescription("Failed to set TLS private key")));
  }
  if (SSL_check_private_key(ssl) != 1) {
    fail(TLSError::openSSL(opensslErrorDescription("TLS certificate/private key mismatch")));
  }
  EVP_PKEY_free(key);
  X509_free(certificate);
}

void TLSSocket::registerForClientCertificates(SSL* ssl, SSL_CTX* ctx) {
  {
    std::lock_guard guard(registryLock());
    registry()[ssl] = weak_from_this();
  }
  SSL_CTX_set_client_cert_cb(ctx, clientCertificateCallback);
}

void TLSSocket::unregisterSocket(const SSL* ssl) {
  std::lock_guard guard(registryLock());
  registry().erase(ssl);
}

std::shared_ptr<TLSSocket> TLSSocket::lookupRegisteredSocket(const SSL* ssl) {
  // The caller holds the registry lock.
  auto& entries = registry();
  auto found = entries.find(ssl);
  if (found == entries.end()) return nullptr;
  auto socket = found->second.lock();
  if (!socket) entries.erase(found);
  return socket;
}

bool TLSSocket::isRegistered(const SSL* ssl) {
  std::lock_guard guard(registryLock());
  return registry().count(ssl) != 0;
}

std::shared_ptr<Identity> TLSSocket::identityForClientCertificateRequest(SSL* ssl) {
  if (configuration_.clientIdentity) return configuration_.clientIdentity;
  if (!configuration_.onClientIdentityRequired) return nullptr;
  ClientIdentityRequest request;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) request.serverName = std::string(name);
  return configuration_.onClientIdentityRequired(request);
}

int clientCertificateCallback(SSL* ssl, X509** certificate, EVP_PKEY** key) {
  if (ssl == nullptr) return 0;
  std::shared_ptr<TLSSocket> socket;
  {
    std::lock_guard guard(registryLock());
    socket = TLSSocket::lookupRegisteredSocket(ssl);
  }
  if (!socket) return 0;
  // No lock is held while the application chooses.
  auto identity = socket->identityForClientCertificateRequest(ssl);
  if (!identity || !identity->certificate() || !identity->key()) return 0;
  X509* x509 = decodeCertificate(identity->certificate()->derData());
  EVP_PKEY* pkey = identity->key()->makeOpenSSLKey();
  if (x509 == nullptr || pkey == nullptr) {
    X509_free(x509);
    EVP_PKEY_free(pkey);
    return 0;
  }
  *certificate = x509;
  *key = pkey;
  return 1;
}

}  // namespace corvantis::crypto
