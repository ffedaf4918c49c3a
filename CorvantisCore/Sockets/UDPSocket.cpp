#include "CorvantisCore/Sockets/UDPSocket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

namespace corvantis {

UDPSocket::UDPSocket(IPAddress::Family family)
    : family_(family), channel_(makeSocket(socketDomain(family), SOCK_DGRAM, IPPROTO_UDP)) {}

UDPSocket::~UDPSocket() { close(); }

std::uint64_t UDPSocket::nativeHandle() const { return channel_.nativeHandle(); }

bool UDPSocket::closed() const { return channel_.closed(); }

void UDPSocket::close() { channel_.close(); }

void UDPSocket::bind(std::uint16_t port, const std::optional<IPAddress>& address, bool reuseAddress) {
  auto use = channel_.use();
  bindIPSocket(use.descriptor(), family_, port, address, reuseAddress);
}

void UDPSocket::connect(const IPAddress& address, std::uint16_t port, std::optional<double> timeout,
                        const Token& token) {
  channel_.connect(family_, address, port, timeout, token);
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
  const auto result =
      channel_.retry(use, SocketWaitEvents::write(), deadline, token, to ? "sendto" : "send", [&](int descriptor) {
        return to ? ::sendto(descriptor, data.data(), data.size(), MSG_NOSIGNAL, to->pointer(), to->length)
                  : ::send(descriptor, data.data(), data.size(), MSG_NOSIGNAL);
      });
  channel_.yield(Event::didWrite(result));
  return result;
}

std::int64_t UDPSocket::send(const Data& data, std::optional<double> timeout, const Token& token) {
  if (data.empty()) return 0;
  auto use = channel_.use();
  const auto deadline = makeDeadline(timeout);
  return sendLoop(use, data, nullptr, deadline, token);
}

std::int64_t UDPSocket::send(const Data& data, const SocketEndpoint& to, std::optional<double> timeout,
                             const Token& token) {
  if (to.address.family() != family_) throw SocketError::invalidAddress("Address family does not match this socket");
  if (data.empty()) return 0;
  auto use = channel_.use();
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
  auto use = channel_.use();
  const auto deadline = makeDeadline(timeout);
  Data buffer;
  SocketAddress source;
  const auto result = channel_.retry(use, SocketWaitEvents::read(), deadline, token, "recvfrom", [&](int descriptor) {
    buffer = Data(static_cast<std::size_t>(maximumLength));
    source = SocketAddress{};
    source.length = sizeof source.storage;
    return ::recvfrom(descriptor, buffer.data(), buffer.size(), 0, source.pointer(), &source.length);
  });
  buffer.resize(static_cast<std::size_t>(result));
  auto from = socketEndpoint(source);
  if (!from) throw SocketError::invalidAddress("Unable to decode UDP source endpoint");
  channel_.yield(Event::didRead(result, *from));
  return {std::move(buffer), *from};
}

UDPSocket::BufferDatagram UDPSocket::receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout,
                                                   const Token& token) {
  auto datagram = receive(maximumLength, timeout, token);
  return {makeReceivedBuffer(datagram.data), datagram.from};
}

std::optional<SocketEndpoint> UDPSocket::localEndpoint() {
  auto use = channel_.use();
  return socketEndpoint(socketLocalEndpoint(use.descriptor()));
}

}  // namespace corvantis
