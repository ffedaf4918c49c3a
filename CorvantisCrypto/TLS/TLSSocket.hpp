// One TLS client or server session through OpenSSL over two memory buffers and any byte
// transport. The peer is validated in one of six ways after the handshake.
//
//   TLSSocket::Configuration configuration;
//   configuration.peerValidation = TLSSocket::PeerValidation::trustSystem("vpn.example.com");
//   auto tls = TLSSocket::create(transport, configuration);   // throws TLSError
//   tls->handshake(10.0);
//   tls->send(data);
//   auto reply = tls->receive(4096, 5.0);
//   tls->close();
//
// Operations block the caller and run one at a time, first come first served; a timeout in
// seconds of none means no limit and is checked before each transport call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <openssl/types.h>

#include "CorvantisCore/Core/ByteBuffer.hpp"
#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/Certificates/Identity.hpp"
#include "CorvantisCrypto/TLS/TLSError.hpp"
#include "CorvantisCrypto/TLS/TLSSocketStreamTransport.hpp"
#include "platform/dispatch/EventStream.hpp"

namespace corvantis::crypto {

// A first-in-first-out lock held across a whole session operation.
class TLSSocketAsyncOperationLock {
 public:
  void lock();
  // Takes the lock only when it is free and nobody waits.
  bool tryLock();
  // Hands the lock straight to the longest waiter, or frees it.
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t nextTicket_ = 0;    // handed to the next caller of lock()
  std::uint64_t servedTicket_ = 0;  // whose turn it is; equal to nextTicket_ when free
};

class TLSSocket final : public std::enable_shared_from_this<TLSSocket> {
 public:
  enum class Role { client, server };

  enum class TLSVersion { tls1_0, tls1_1, tls1_2, tls1_3 };
  static std::int32_t rawValue(TLSVersion version) { return 0x0301 + static_cast<std::int32_t>(version); }
  static std::optional<TLSVersion> tlsVersionFromRawValue(std::int32_t rawValue);

  enum class ClientCertificateRequirement { notRequested, requested, required };

  struct PeerValidationContext {
    Role role = Role::client;
    std::shared_ptr<Certificate> certificate;
    std::optional<std::string> expectedHostName;
    std::optional<TLSVersion> negotiatedTLSVersion;
    std::optional<std::string> negotiatedCipherSuite;
  };

  struct ClientIdentityRequest {
    std::optional<std::string> serverName;
    std::vector<DistinguishedName> acceptableIssuers;
  };

  struct PeerValidation {
    struct TrustSystem {
      std::string hostName;
      std::shared_ptr<Certificate> additionalTrustedCA;
    };
    struct TrustCertificateAuthority {
      std::shared_ptr<Certificate> certificate;
      std::optional<std::string> hostName;
    };
    struct PinCertificate {
      std::shared_ptr<Certificate> certificate;
    };
    struct PinPublicKeySHA256 {
      Data digest;
    };
    struct Custom {
      std::function<bool(const PeerValidationContext&)> validator;
    };
    struct Disabled {};

    // The default, a system check for no host name, lets no peer through.
    std::variant<TrustSystem, TrustCertificateAuthority, PinCertificate, PinPublicKeySHA256, Custom, Disabled> value;

    static PeerValidation trustSystem(std::string hostName, std::shared_ptr<Certificate> additionalTrustedCA = nullptr) {
      return {TrustSystem{std::move(hostName), std::move(additionalTrustedCA)}};
    }
    static PeerValidation trustCertificateAuthority(std::shared_ptr<Certificate> certificate,
                                                    std::optional<std::string> hostName = std::nullopt) {
      return {TrustCertificateAuthority{std::move(certificate), std::move(hostName)}};
    }
    static PeerValidation pinCertificate(std::shared_ptr<Certificate> certificate) {
      return {PinCertificate{std::move(certificate)}};
    }
    static PeerValidation pinPublicKeySHA256(Data digest) { return {PinPublicKeySHA256{std::move(digest)}}; }
    static PeerValidation custom(std::function<bool(const PeerValidationContext&)> validator) {
      return {Custom{std::move(validator)}};
    }
    static PeerValidation disabled() { return {Disabled{}}; }
  };

  struct Configuration {
    Role role = Role::client;
    TLSVersion minimumTLSVersion = TLSVersion::tls1_2;
    TLSVersion maximumTLSVersion = TLSVersion::tls1_3;
    std::shared_ptr<Identity> serverIdentity;
    std::shared_ptr<Identity> clientIdentity;
    ClientCertificateRequirement clientCertificateRequirement = ClientCertificateRequirement::notRequested;
    PeerValidation peerValidation;
    std::function<std::shared_ptr<Identity>(const ClientIdentityRequest&)> onClientIdentityRequired;
    std::int64_t readBufferSize = 16384;
  };

  struct Event {
    enum class Kind { didRead, didWrite, error, handshakeComplete, read, write, close };
    Event(Kind kind, std::int64_t count = 0) : kind(kind), count(count) {}
    explicit Event(TLSError error) : kind(Kind::error), error(std::move(error)) {}
    Kind kind;
    std::int64_t count = 0;         // didRead, didWrite
    std::optional<TLSError> error;  // error
  };

  static constexpr std::size_t bufferedEvents = 256;

  // Throws TLSError: the configuration's own checks first, then OpenSSL's set-up of the session
  // (identities, trust store). A failed creation leaves nothing behind.
  static std::shared_ptr<TLSSocket> create(std::shared_ptr<TLSSocketStreamTransport> transport,
                                           Configuration configuration);
  // Never closed sockets are torn down here: the session is freed, the transport closed, and
  // the stream gets its close event and ends.
  ~TLSSocket();
  TLSSocket(const TLSSocket&) = delete;
  TLSSocket& operator=(const TLSSocket&) = delete;

  const std::shared_ptr<TLSSocketStreamTransport>& transport() const { return transport_; }
  const Configuration& configuration() const { return configuration_; }
  const platform::EventStream<Event>& events() const { return events_; }

  void handshake(std::optional<double> timeout = std::nullopt);
  // Returns data.size() once all of it has gone into the session.
  std::int64_t send(const Data& data, std::optional<double> timeout = std::nullopt);
  // The first `length` buffered bytes (none: all), left in the buffer.
  std::int64_t send(ByteBuffer& buffer, std::optional<std::int64_t> length = std::nullopt,
                    std::optional<double> timeout = std::nullopt);
  // 1 to maximumLength bytes of application data.
  Data receive(std::int64_t maximumLength, std::optional<double> timeout = std::nullopt);
  std::shared_ptr<ByteBuffer> receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout = std::nullopt);

  // Starts the close sequence once and returns: a close_notify goes to the peer, the session
  // is freed, the transport closed, `close` published and the stream ended. An operation under
  // way runs to its end first, and queued ones fail with closed.
  void close();

  bool closed() const;
  std::optional<TLSVersion> negotiatedTLSVersion() const;
  std::optional<std::string> negotiatedCipherSuite() const;
  std::shared_ptr<Certificate> peerCertificate() const;

  // The live socket registered for a client session's certificate requests; exposed for the
  // OpenSSL callback and for tests.
  static std::shared_ptr<TLSSocket> lookupRegisteredSocket(const SSL* ssl);
  static bool isRegistered(const SSL* ssl);

  struct State;  // internal

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  TLSSocket(std::shared_ptr<TLSSocketStreamTransport> transport, Configuration configuration);

  static Deadline makeDeadline(std::optional<double> timeout);
  static std::optional<double> remainingTimeout(const Deadline& deadline);

  void configureSession();
  std::shared_ptr<State> lockedState();
  void runHandshake(State& state, const Deadline& deadline);
  void handleHandshakeError(int code, State& state, const Deadline& deadline);
  void flushOutput(State& state, const Deadline& deadline);
  void pumpInput(State& state, const Deadline& deadline);
  void shutdown(bool sendCloseNotify);
  void freeState();
  void publish(Event event) const { events_.yield(std::move(event)); }

  // Peer validation and identities.
  void validatePeer(State& state);
  bool verifyPeerAgainstCA(const Certificate& peer, const Certificate& certificateAuthority,
                           const std::optional<std::string>& hostName, SSL* ssl) const;
  void installTrustedCA(const Certificate& certificateAuthority);
  static void loadIdentity(const Identity& identity, SSL* ssl);
  void registerForClientCertificates(SSL* ssl, SSL_CTX* ctx);
  static void unregisterSocket(const SSL* ssl);
  std::shared_ptr<Identity> identityForClientCertificateRequest(SSL* ssl);
  friend int clientCertificateCallback(SSL* ssl, X509** certificate, EVP_PKEY** key);

  std::shared_ptr<TLSSocketStreamTransport> transport_;
  const Configuration configuration_;
  platform::EventStream<Event> events_;
  TLSSocketAsyncOperationLock operationLock_;
  mutable std::mutex stateLock_;
  std::shared_ptr<State> state_;
};

int clientCertificateCallback(SSL* ssl, X509** certificate, EVP_PKEY** key);

}  // namespace corvantis::crypto
