// A non-blocking UDP socket: whole datagrams, the source of each one received, an optional
// connected peer, and a stream of what happened on it.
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
#include "CorvantisCore/Sockets/SocketEndpoint.hpp"
#include "CorvantisCore/Sockets/SocketError.hpp"
#include "CorvantisCore/Sockets/SocketEventEmitter.hpp"
#include "CorvantisCore/Sockets/internal/SocketChannel.hpp"
#include "CorvantisCore/Sockets/internal/SocketDescriptor.hpp"
#include "platform/dispatch/CancellationToken.hpp"

namespace corvantis {

class UDPSocket {
 public:
  using Token = platform::CancellationToken;

  struct Event {
    enum class Kind {
      didRead,   // a datagram of `count` bytes came from `source`
      didWrite,  // a datagram of `count` bytes went out
      error,     // a system call or a wait failed with `error`
      read,      // a wait for readability completed
      write,     // a wait for writability completed
      close,     // the socket closed; the stream ends right after it
    };
    Kind kind;
    std::int64_t count = 0;
    std::optional<SocketEndpoint> source;
    std::optional<SocketError> error;

    static Event didRead(std::int64_t count, SocketEndpoint source) { return {Kind::didRead, count, source, {}}; }
    static Event didWrite(std::int64_t count) { return {Kind::didWrite, count, {}, {}}; }
    static Event failure(SocketError error) { return {Kind::error, 0, {}, std::move(error)}; }
    static Event read() { return {Kind::read, 0, {}, {}}; }
    static Event write() { return {Kind::write, 0, {}, {}}; }
    static Event close() { return {Kind::close, 0, {}, {}}; }
    bool operator==(const Event&) const = default;
  };

  struct Datagram {
    Data data;
    SocketEndpoint from;
  };
  struct BufferDatagram {
    std::shared_ptr<ByteBuffer> buffer;
    SocketEndpoint from;
  };

  explicit UDPSocket(IPAddress::Family family);
  virtual ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  IPAddress::Family family() const { return family_; }
  const platform::EventStream<Event>& events() const { return channel_.events(); }
  std::uint64_t nativeHandle() const;
  bool closed() const;
  void close();

  void bind(std::uint16_t port, const std::optional<IPAddress>& address = std::nullopt, bool reuseAddress = false);
  // Afterwards send(data) goes to that peer and only its datagrams are received.
  void connect(const IPAddress& address, std::uint16_t port, std::optional<double> timeout = std::nullopt,
               const Token& token = Token::none());
  void connect(std::string_view host, std::uint16_t port, std::optional<double> timeout = std::nullopt,
               const IPHost::ResolutionOptions& resolutionOptions = {}, const Token& token = Token::none());
  void connect(const IPHost& host, std::uint16_t port, std::optional<double> timeout = std::nullopt,
               const IPHost::ResolutionOptions& resolutionOptions = {}, const Token& token = Token::none());

  // One datagram each; the count the system took is returned unchanged.
  std::int64_t send(const Data& data, std::optional<double> timeout = std::nullopt, const Token& token = Token::none());
  std::int64_t send(const Data& data, const SocketEndpoint& to, std::optional<double> timeout = std::nullopt,
                    const Token& token = Token::none());
  std::int64_t send(ByteBuffer& buffer, std::optional<std::int64_t> length = std::nullopt,
                    std::optional<double> timeout = std::nullopt, const Token& token = Token::none());
  std::int64_t send(ByteBuffer& buffer, std::optional<std::int64_t> length, const SocketEndpoint& to,
                    std::optional<double> timeout = std::nullopt, const Token& token = Token::none());

  // One datagram, cut to maximumLength (the rest of a longer one is lost).
  Datagram receive(std::int64_t maximumLength, std::optional<double> timeout = std::nullopt,
                   const Token& token = Token::none());
  BufferDatagram receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout = std::nullopt,
                               const Token& token = Token::none());

  std::optional<SocketEndpoint> localEndpoint();

 private:
  std::int64_t sendLoop(const internal::SocketDescriptor::Use& use, const Data& data, const SocketAddress* to,
                        const std::optional<std::uint64_t>& deadline, const Token& token);

  const IPAddress::Family family_;
  internal::SocketChannel<Event> channel_;
};

}  // namespace corvantis
