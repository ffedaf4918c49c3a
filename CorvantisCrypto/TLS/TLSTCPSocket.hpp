// A TCP socket whose bytes travel inside TLS. The configuration's role decides the half that
// works: a client connects, a server binds, listens and accepts connections that have already
// finished their handshake.
//
//   auto socket = TLSTCPSocket::create(IPAddress::Family::IPv4, configuration);
//   socket->connect("vpn.example.com", 443, 10.0);
//   socket->send(data);
//   socket->close();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "CorvantisCore/Core/ByteBuffer.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPHost.hpp"
#include "CorvantisCore/Sockets/SocketEndpoint.hpp"
#include "CorvantisCore/Sockets/TCPSocket.hpp"
#include "CorvantisCrypto/TLS/TLSSocket.hpp"
#include "platform/dispatch/CancellationToken.hpp"
#include "platform/dispatch/EventStream.hpp"
#include "platform/dispatch/Task.hpp"

namespace corvantis::crypto {

class TLSTCPSocket final : public std::enable_shared_from_this<TLSTCPSocket> {
 public:
  struct Event {
    enum class Kind { didRead, didWrite, error, connection, handshakeComplete, read, write, close };
    Event(Kind kind, std::int64_t count = 0) : kind(kind), count(count) {}
    explicit Event(TLSError error) : kind(Kind::error), error(std::move(error)) {}
    Kind kind;
    std::int64_t count = 0;
    std::optional<TLSError> error;
  };
  using Token = platform::CancellationToken;

  // Throws the TCP socket's SocketError unchanged.
  static std::shared_ptr<TLSTCPSocket> create(IPAddress::Family family, TLSSocket::Configuration configuration);
  ~TLSTCPSocket();
  TLSTCPSocket(const TLSTCPSocket&) = delete;
  TLSTCPSocket& operator=(const TLSTCPSocket&) = delete;

  IPAddress::Family family() const { return family_; }
  const TLSSocket::Configuration& tlsConfiguration() const { return tlsConfiguration_; }
  // Keeps the newest 256 unread events; ends after close.
  const platform::EventStream<Event>& events() const { return events_; }

  bool closed() const;
  std::uint64_t nativeHandle() const;
  std::optional<SocketEndpoint> localEndpoint();
  std::optional<SocketEndpoint> remoteEndpoint();
  std::shared_ptr<Certificate> peerCertificate() const;
  std::optional<TLSSocket::TLSVersion> negotiatedTLSVersion() const;
  std::optional<std::string> negotiatedCipherSuite() const;

  // Server role.
  void bind(std::uint16_t port, const std::optional<IPAddress>& address = std::nullopt, bool reuseAddress = false);
  void listen(int backlog);
  std::shared_ptr<TLSTCPSocket> accept(std::optional<double> timeout = std::nullopt, const Token& token = Token::none());

  // Client role. The TCP connect and the handshake each get the whole timeout.
  void connect(const IPAddress& address, std::uint16_t port, std::optional<double> timeout = std::nullopt,
               const Token& token = Token::none());
  // A cancelled connect by name throws CancellationError rather than a TLSError.
  void connect(std::string_view host, std::uint16_t port, std::optional<double> timeout = std::nullopt,
               const IPHost::ResolutionOptions& resolutionOptions = {}, const Token& token = Token::none());
  void connect(const IPHost& host, std::uint16_t port, std::optional<double> timeout = std::nullopt,
               const IPHost::ResolutionOptions& resolutionOptions = {}, const Token& token = Token::none());

  // Through the established session; failures are published as `error` and thrown.
  std::int64_t send(const Data& data, std::optional<double> timeout = std::nullopt);
  std::int64_t send(ByteBuffer& buffer, std::optional<std::int64_t> length = std::nullopt,
                    std::optional<double> timeout = std::nullopt);
  Data receive(std::int64_t maximumLength, std::optional<double> timeout = std::nullopt);
  std::shared_ptr<ByteBuffer> receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout = std::nullopt);

  // Once; later calls do nothing.
  void close();

 private:
  TLSTCPSocket(IPAddress::Family family, TLSSocket::Configuration configuration, std::shared_ptr<TCPSocket> tcpSocket);

  std::shared_ptr<TCPSocket> guarded(TLSSocket::Role role, const char* operation);
  // The TCP socket, read under the state lock; throws once closed.
  std::shared_ptr<TCPSocket> openTCPSocket();
  void establishTLS(std::optional<double> timeout);
  void startEventRelay(const std::shared_ptr<TLSSocket>& session);
  std::shared_ptr<TLSSocket> currentTLSSocket();
  template <typename Operation>
  auto throughSession(Operation operation) -> decltype(operation(std::declval<TLSSocket&>()));
  void publish(Event event) const { events_.yield(std::move(event)); }

  const IPAddress::Family family_;
  const TLSSocket::Configuration tlsConfiguration_;
  platform::EventStream<Event> events_;
  mutable std::mutex stateLock_;
  std::shared_ptr<TCPSocket> tcpSocket_;
  std::shared_ptr<TLSSocket> tlsSocket_;
  std::shared_ptr<platform::Task> eventRelayTask_;
  bool isClosed_ = false;
};

}  // namespace corvantis::crypto
