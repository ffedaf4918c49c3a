#include "CorvantisCore/Sockets/UDPSocket.hpp"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>

#include "CorvantisCore/Sockets/internal/ConnectLoop.hpp"

namespace corvantis {

UDPSocket::UDPSocket(IPAddress::Family family)
    : family_(family), socket_(makeSocket(socketDomain(family), SOCK_DGRAM, IPPROTO_UDP)) {}

UDPSocket::~UDPSocket() { close(); }

std::uint64_t UDPSocket::nativeHandle() const { return static_cast<std::uint32_t>(socket_.number()); }

bool UDPSocket::closed() const { return socket_.isClosed(); }

void UDPSocket::close() {
  if (!socket_.close()) return;
  eventEmitter_.yield(Event::close());
  eventEmitter_.finish();
}

void UDPSocket::fail(const SocketError& error) { eventEmitter_.yield(Event::failure(error)); }

SocketReadyEvents UDPSocket::wait(const internal::SocketDescriptor::Use& use, SocketWaitEvents events,
                                  std::optional<double> timeout, const Token& token) {
  try {
    auto ready = socket_.wait(use, events, timeout, token);
    if (events.contains(SocketWaitEvents::read())) eventEmitter_.yield(Event::read());
    if (events.contains(SocketWaitEvents::write())) eventEmitter_.yield(Event::write());
    return ready;
  } catch (const SocketError& error) {
    fail(error);
    if (error.kind() == SocketError::Kind::closed || error.kind() == SocketError::Kind::connectionClosed) close();
    throw;
  }
}

void UDPSocket::bind(std::uint16_t port, const std::optional<IPAddress>& address, bool reuseAddress) {
  auto use = socket_.use();
  bindIPSocket(use.descriptor(), family_, port, address, reuseAddress);
}

void UDPSocket::connect(const IPAddress& address, std::uint16_t port, std::optional<double> timeout,
                        const Token& token) {
  if (address.family() != family_) throw SocketError::invalidAddress("Address family does not match this socket");
  auto use = socket_.use();
  const auto socketAddress = makeSocketAddress(address, port);
  const auto deadline = makeDeadline(timeout);
  internal::connectDescriptor(
      socket_, use, socketAddress, deadline, token,
      [this](const auto& u, SocketWaitEvents events, std::optional<double> t, const Token& k) { wait(u, events, t, k); },
      [this](SocketError error) {
        fail(error);
        return error;
      });
}

void UDPSocket::connect(std::string_view host, std::uint16_t port, std::optional<double> timeout,
                        const IPHost::ResolutionOptions& resolutionOptions, const Token& token) {
  connect(parseSocketHost(host), port, timeout, resolutionOptions, token);
}

void UDPSocket::connect(const IPHost& host, std::uint16_t port, std::optional<double> timeout,
                        const IPHost::ResolutionOptions& resolutionOptions, const Token& token) {
  connect(resolveSocketHost(host, family_, resolutionOptions, token), port, timeout, token);
}

std::int64_t UDPSocket::sendLoop(const internal::SocketDescriptor::Use& use, const Data& data, const SocketAddress* to,
                                 const std::optional<std::uint64_t>& deadline, const Token& token) {
  for (;;) {
    use.checkOpen();
    const auto result = to ? ::sendto(use.descriptor(), data.data(), data.size(), MSG_NOSIGNAL, to->pointer(), to->length)
                           : ::send(use.descriptor(), data.data(), data.size(), MSG_NOSIGNAL);
    if (result >= 0) {
      eventEmitter_.yield(Event::didWrite(result));
      return result;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      wait(use, SocketWaitEvents::write(), remainingTime(deadline), token);
      continue;
    }
    auto failure = SocketError::systemCall(to ? "sendto" : "send", error);
    fail(failure);
    throw failure;
  }
}

std::int64_t UDPSocket::send(const Data& data, std::optional<double> timeout, const Token& token) {
  if (data.empty()) return 0;
  auto use = socket_.use();
  const auto deadline = makeDeadline(timeout);
  return sendLoop(use, data, nullptr, deadline, token);
}

std::int64_t UDPSocket::send(const Data& data, const SocketEndpoint& to, std::optional<double> timeout,
                             const Token& token) {
  if (to.address.family() != family_) throw SocketError::invalidAddress("Address family does not match this socket");
  if (data.empty()) return 0;
  auto use = socket_.use();
  const auto deadline = makeDeadline(timeout);
  const auto address = makeSocketAddress(to.address, to.port);
  return sendLoop(use, data, &address, deadline, token);
}

std::int64_t UDPSocket::send(ByteBuffer& buffer, std::optional<std::int64_t> length, std::optional<double> timeout,
                             const Token& token) {
  const auto bytes = bytesForSend(buffer, length);
  if (bytes.empty()) return 0;
  return send(bytes, timeout, token);
}

std::int64_t UDPSocket::send(ByteBuffer& buffer, std::optional<std::int64_t> length, const SocketEndpoint& to,
                             std::optional<double> timeout, const Token& token) {
  const auto bytes = bytesForSend(buffer, length);
  if (bytes.empty()) return 0;
  return send(bytes, to, timeout, token);
}

UDPSocket::Datagram UDPSocket::receive(std::int64_t maximumLength, std::optional<double> timeout, const Token& token) {
  if (maximumLength < 1) throw SocketError::invalidArgument("maximumLength must be > 0");
  auto use = socket_.use();
  const auto deadline = makeDeadline(timeout);
  for (;;) {
    use.checkOpen();
    Data buffer(static_cast<std::size_t>(maximumLength));
    SocketAddress source;
    source.length = sizeof source.storage;
    const auto result = ::recvfrom(use.descriptor(), buffer.data(), buffer.size(), 0, source.pointer(), &source.length);
    if (result >= 0) {
      buffer.resize(static_cast<std::size_t>(result));
      auto from = socketEndpoint(source);
      if (!from) throw SocketError::invalidAddress("Unable to decode UDP source endpoint");
      eventEmitter_.yield(Event::didRead(result, *from));
      return {std::move(buffer), *from};
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      wait(use, SocketWaitEvents::read(), remainingTime(deadline), token);
      continue;
    }
    auto failure = SocketError::systemCall("recvfrom", error);
    fail(failure);
    throw failure;
  }
}

UDPSocket::BufferDatagram UDPSocket::receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout,
                                                   const Token& token) {
  auto datagram = receive(maximumLength, timeout, token);
  return {makeReceivedBuffer(datagram.data), datagram.from};
}

std::optional<SocketEndpoint> UDPSocket::localEndpoint() {
  auto use = socket_.use();
  return socketEndpoint(socketLocalEndpoint(use.descriptor()));
}

}  // namespace corvantis
