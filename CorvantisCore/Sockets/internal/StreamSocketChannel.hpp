// The channel of a stream socket (TCP or Unix-domain): whole, exclusive sends, receives of
// what one recv delivers, and accept.
#pragma once

#include <cstdint>
#include <optional>

#include "CorvantisCore/Core/ByteBuffer.hpp"
#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCore/Sockets/AsyncOperationLock.hpp"
#include "CorvantisCore/Sockets/StreamSocketEvent.hpp"
#include "CorvantisCore/Sockets/internal/SocketChannel.hpp"

namespace corvantis::internal {

class StreamSocketChannel : public SocketChannel<StreamSocketEvent> {
 public:
  using Event = StreamSocketEvent;
  using SocketChannel::SocketChannel;

  // Served first come, first served; returns data.size().
  std::int64_t send(const Data& data, std::optional<double> timeout, const Token& token);
  std::int64_t send(ByteBuffer& buffer, std::optional<std::int64_t> length, std::optional<double> timeout,
                    const Token& token);
  Data receive(std::int64_t maximumLength, std::optional<double> timeout, const Token& token);

  // The connects, followed by the connection event.
  void connect(IPAddress::Family family, const IPAddress& address, std::uint16_t port, std::optional<double> timeout,
               const Token& token) {
    SocketChannel::connect(family, address, port, timeout, token);
    yield(Event::connection());
  }
  void connect(const SocketDescriptor::Use& use, const SocketAddress& address, const Deadline& deadline,
               const Token& token) {
    SocketChannel::connect(use, address, deadline, token);
    yield(Event::connection());
  }

  // `make(descriptor, peer)` wraps an accepted descriptor; the connection event follows it.
  template <typename Make>
  auto accept(std::optional<double> timeout, const Token& token, Make make) {
    auto use = this->use();
    const auto deadline = makeDeadline(timeout);
    SocketAddress peer;
    const int descriptor = acceptDescriptor(use, deadline, token, peer);
    auto accepted = make(descriptor, peer);
    yield(Event::connection());
    return accepted;
  }

 private:
  int acceptDescriptor(const SocketDescriptor::Use& use, const Deadline& deadline, const Token& token,
                       SocketAddress& peer);

  AsyncOperationLock sendLock_;
};

}  // namespace corvantis::internal
