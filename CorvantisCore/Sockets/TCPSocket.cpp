#include "CorvantisCore/Sockets/TCPSocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvantis {

namespace {

void setNoDelay(int descriptor) { enableSocketOption(descriptor, IPPROTO_TCP, TCP_NODELAY); }

}  // namespace

TCPSocket::TCPSocket(IPAddress::Family family)
    : family_(family), channel_(makeSocket(socketDomain(family), SOCK_STREAM, IPPROTO_TCP)) {
  setNoDelay(channel_.number());
}

TCPSocket::TCPSocket(Accepted, int descriptor, IPAddress::Family family) : family_(family), channel_(descriptor) {
  setNonBlocking(descriptor);
  setCloseOnExec(descriptor);
  setNoDelay(descriptor);
}

TCPSocket::~TCPSocket() { close(); }

std::shared_ptr<TCPSocket> TCPSocket::adoptListening(int descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  int listening = 0;
  socklen_t flagLength = sizeof(listening);
  if (descriptor < 0 || ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) != 0 || !listening ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
    if (descriptor >= 0) ::close(descriptor);
    throw SocketError::invalidAddress("Adopted descriptor is no listening IP socket");
  }
  const auto family = address.ss_family == AF_INET ? IPAddress::Family::IPv4 : IPAddress::Family::IPv6;
  return std::make_shared<TCPSocket>(Accepted{}, descriptor, family);
}

std::uint64_t TCPSocket::nativeHandle() const { return channel_.nativeHandle(); }

bool TCPSocket::closed() const { return channel_.closed(); }

void TCPSocket::close() { channel_.close(); }

void TCPSocket::connect(const IPAddress& address, std::uint16_t port, std::optional<double> timeout,
                        const Token& token) {
  channel_.connect(family_, address, port, timeout, token);
}

void TCPSocket::connect(std::string_view host, std::uint16_t port, std::optional<double> timeout,
                        const IPHost::ResolutionOptions& resolutionOptions, const Token& token) {
  connect(parseSocketHost(host), port, timeout, resolutionOptions, token);
}

void TCPSocket::connect(const IPHost& host, std::uint16_t port, std::optional<double> timeout,
                        const IPHost::ResolutionOptions& resolutionOptions, const Token& token) {
  connect(resolveSocketHost(host, family_, resolutionOptions, token), port, timeout, token);
}

std::int64_t TCPSocket::send(const Data& data, std::optional<double> timeout, const Token& token) {
  return channel_.send(data, timeout, token);
}

std::int64_t TCPSocket::send(ByteBuffer& buffer, std::optional<std::int64_t> length, std::optional<double> timeout,
                             const Token& token) {
  return channel_.send(buffer, length, timeout, token);
}

Data TCPSocket::receive(std::int64_t maximumLength, std::optional<double> timeout, const Token& token) {
  return channel_.receive(maximumLength, timeout, token);
}

std::shared_ptr<ByteBuffer> TCPSocket::receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout,
                                                     const Token& token) {
  return makeReceivedBuffer(receive(maximumLength, timeout, token));
}

std::optional<SocketEndpoint> TCPSocket::localEndpoint() {
  auto use = channel_.use();
  return socketEndpoint(socketLocalEndpoint(use.descriptor()));
}

std::optional<SocketEndpoint> TCPSocket::remoteEndpoint() {
  auto use = channel_.use();
  const auto peer = socketConnectedPeer(use.descriptor());
  if (!peer) return std::nullopt;
  return socketEndpoint(*peer);
}

void TCPSocket::bind(std::uint16_t port, const std::optional<IPAddress>& address, bool reuseAddress) {
  auto use = channel_.use();
  bindIPSocket(use.descriptor(), family_, port, address, reuseAddress);
}

void TCPSocket::listen(int backlog) {
  auto use = channel_.use();
  listenSocket(use.descriptor(), backlog);
}

std::shared_ptr<TCPSocket> TCPSocket::accept(std::optional<double> timeout, const Token& token) {
  return channel_.accept(timeout, token, [](int descriptor, const SocketAddress& peer) {
    IPAddress::Family family;
    if (peer.storage.ss_family == AF_INET6) {
      family = IPAddress::Family::IPv6;
    } else if (peer.storage.ss_family == AF_INET) {
      family = IPAddress::Family::IPv4;
    } else {
      ::close(descriptor);
      throw SocketError::invalidAddress("Accepted socket has an unsupported address family");
    }
    return std::make_shared<TCPSocket>(Accepted{}, descriptor, family);
  });
}

}  // namespace corvantis
