// A non-blocking TCP socket with time-limited, cancellable connect, send, receive and accept,
// and a stream of what happened on it.
//
//   auto socket = std::make_shared<corvantis::TCPSocket>(corvantis::IPAddress::Family::IPv4);
//   socket->connect(*corvantis::IPAddress::fromString("127.0.0.1"), 1194, 5.0);
//   socket->send(data);                        // returns once every byte was handed over
//   auto bytes = socket->receive(4096, 1.0);   // 1 to 4096 bytes
//
// Operations block the calling thread; a timeout (seconds) of none means no limit. close()
// from any thread wakes every operation waiting on the socket, which then throws closed.
// Cancelling the token ends a wait with CancellationError. Errors are SocketError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "CorvantisCore/Core/ByteBuffer.hpp"
#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPHost.hpp"
#include "CorvantisCore/Sockets/AsyncOperationLock.hpp"
#include "CorvantisCore/Sockets/SocketEndpoint.hpp"
#include "CorvantisCore/Sockets/SocketError.hpp"
#include "CorvantisCore/Sockets/SocketEventEmitter.hpp"
#include "CorvantisCore/Sockets/StreamSocketEvent.hpp"
#include "CorvantisCore/Sockets/internal/SocketDescriptor.hpp"
#include "CorvantisCore/Sockets/internal/StreamSocketChannel.hpp"
#include "platform/dispatch/CancellationToken.hpp"

namespace corvantis {

class TCPSocket {
 public:
  using Event = StreamSocketEvent;
  using Token = platform::CancellationToken;

  explicit TCPSocket(IPAddress::Family family);
  virtual ~TCPSocket();
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;

  IPAddress::Family family() const { return family_; }
  // One consumer. Keeps the newest 256 unread events; ends after the close event.
  const platform::EventStream<Event>& events() const { return channel_.events(); }
  // The descriptor number, also after closing.
  std::uint64_t nativeHandle() const;
  bool closed() const;
  void close();

  void connect(const IPAddress& address, std::uint16_t port, std::optional<double> timeout = std::nullopt,
               const Token& token = Token::none());
  // Resolves the host for this socket's family and connects to the first address. The time
  // spent resolving does not count against the timeout.
  void connect(std::string_view host, std::uint16_t port, std::optional<double> timeout = std::nullopt,
               const IPHost::ResolutionOptions& resolutionOptions = {}, const Token& token = Token::none());
  void connect(const IPHost& host, std::uint16_t port, std::optional<double> timeout = std::nullopt,
               const IPHost::ResolutionOptions& resolutionOptions = {}, const Token& token = Token::none());

  // Whole sends are exclusive and served first come, first served. Returns data.size().
  std::int64_t send(const Data& data, std::optional<double> timeout = std::nullopt,
                    const Token& token = Token::none());
  // Sends the first `length` buffered bytes (none: all) without consuming them.
  std::int64_t send(ByteBuffer& buffer, std::optional<std::int64_t> length = std::nullopt,
                    std::optional<double> timeout = std::nullopt, const Token& token = Token::none());

  // What one recv delivers: 1 to maximumLength bytes.
  Data receive(std::int64_t maximumLength, std::optional<double> timeout = std::nullopt,
               const Token& token = Token::none());
  std::shared_ptr<ByteBuffer> receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout = std::nullopt,
                                            const Token& token = Token::none());

  std::optional<SocketEndpoint> localEndpoint();
  // None when not connected.
  std::optional<SocketEndpoint> remoteEndpoint();

  // Listening. With no address the socket binds the any-address of its family.
  void bind(std::uint16_t port, const std::optional<IPAddress>& address = std::nullopt, bool reuseAddress = false);
  // The backlog is clamped to 1...SocketDefaults::maxBacklog.
  void listen(int backlog);
  // A connection of its own: non-blocking, close-on-exec, TCP_NODELAY.
  std::shared_ptr<TCPSocket> accept(std::optional<double> timeout = std::nullopt, const Token& token = Token::none());
  // Takes over a descriptor that another part of the process bound and set listening; the
  // descriptor is closed when this throws.
  static std::shared_ptr<TCPSocket> adoptListening(int descriptor);

 private:
  struct Accepted {};

 public:
  // Internal: wraps an accepted descriptor (closed again when this throws).
  TCPSocket(Accepted, int descriptor, IPAddress::Family family);

 private:
  const IPAddress::Family family_;
  internal::StreamSocketChannel channel_;
};

}  // namespace corvantis
