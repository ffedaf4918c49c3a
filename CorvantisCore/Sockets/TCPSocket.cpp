#include "CorvantisCore/Sockets/TCPSocket.hpp"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CorvantisCore/Sockets/internal/ConnectLoop.hpp"

namespace corvantis {

namespace {

void setNoDelay(int descriptor) { enableSocketOption(descriptor, IPPROTO_TCP, TCP_NODELAY); }

bool isConnectionEnd(const SocketError& error) {
  return error.kind() == SocketError::Kind::closed || error.kind() == SocketError::Kind::connectionClosed;
}

}  // namespace

TCPSocket::TCPSocket(IPAddress::Family family)
    : family_(family), socket_(makeSocket(socketDomain(family), SOCK_STREAM, IPPROTO_TCP)) {
  setNoDelay(socket_.number());
}

TCPSocket::TCPSocket(Accepted, int descriptor, IPAddress::Family family) : family_(family), socket_(descriptor) {
  setNonBlocking(descriptor);
  setCloseOnExec(descriptor);
  setNoDelay(descriptor);
}

TCPSocket::~TCPSocket() { close(); }

std::uint64_t TCPSocket::nativeHandle() const { return static_cast<std::uint32_t>(socket_.number()); }

bool TCPSocket::closed() const { return socket_.isClosed(); }

void TCPSocket::close() {
  if (!socket_.close()) return;
  eventEmitter_.yield(Event::close());
  eventEmitter_.finish();
}

void TCPSocket::fail(const SocketError& error) { eventEmitter_.yield(Event::failure(error)); }

SocketReadyEvents TCPSocket::wait(const internal::SocketDescriptor::Use& use, SocketWaitEvents events,
                                  std::optional<double> timeout, const Token& token) {
  try {
    auto ready = socket_.wait(use, events, timeout, token);
    if (events.contains(SocketWaitEvents::read())) eventEmitter_.yield(Event::read());
    if (events.contains(SocketWaitEvents::write())) eventEmitter_.yield(Event::write());
    return ready;
  } catch (const SocketError& error) {
    fail(error);
    if (isConnectionEnd(error)) close();
    throw;
  }
}

void TCPSocket::connect(const IPAddress& address, std::uint16_t port, std::optional<double> timeout,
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
  eventEmitter_.yield(Event::connection());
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
  if (data.empty()) return 0;
  const auto deadline = makeDeadline(timeout);
  if (!sendLock_.lock(token)) throw CancellationError();
  struct Unlock {
    AsyncOperationLock& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{sendLock_};
  sendAll(data, deadline, token);
  return static_cast<std::int64_t>(data.size());
}

void TCPSocket::sendAll(const Data& data, const std::optional<std::uint64_t>& deadline, const Token& token) {
  auto use = socket_.use();
  std::size_t written = 0;
  while (written < data.size()) {
    use.checkOpen();
    const auto result = ::send(use.descriptor(), data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (result > 0) {
      written += static_cast<std::size_t>(result);
      eventEmitter_.yield(Event::didWrite(result));
      continue;
    }
    if (result == 0) {
      close();
      throw SocketError::connectionClosed();
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      wait(use, SocketWaitEvents::write(), remainingTime(deadline), token);
      continue;
    }
    auto failure = SocketError::systemCall("send", error);
    fail(failure);
    throw failure;
  }
}

std::int64_t TCPSocket::send(ByteBuffer& buffer, std::optional<std::int64_t> length, std::optional<double> timeout,
                             const Token& token) {
  const auto bytes = bytesForSend(buffer, length);
  if (bytes.empty()) return 0;
  return send(bytes, timeout, token);
}

Data TCPSocket::receive(std::int64_t maximumLength, std::optional<double> timeout, const Token& token) {
  if (maximumLength < 1) throw SocketError::invalidArgument("maximumLength must be > 0");
  auto use = socket_.use();
  const auto deadline = makeDeadline(timeout);
  for (;;) {
    use.checkOpen();
    Data buffer(static_cast<std::size_t>(maximumLength));
    const auto result = ::recv(use.descriptor(), buffer.data(), buffer.size(), 0);
    if (result > 0) {
      buffer.resize(static_cast<std::size_t>(result));
      eventEmitter_.yield(Event::didRead(result));
      return buffer;
    }
    if (result == 0) {
      close();
      throw SocketError::connectionClosed();
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      wait(use, SocketWaitEvents::read(), remainingTime(deadline), token);
      continue;
    }
    auto failure = SocketError::systemCall("recv", error);
    fail(failure);
    throw failure;
  }
}

std::shared_ptr<ByteBuffer> TCPSocket::receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout,
                                                     const Token& token) {
  return makeReceivedBuffer(receive(maximumLength, timeout, token));
}

std::optional<SocketEndpoint> TCPSocket::localEndpoint() {
  auto use = socket_.use();
  return socketEndpoint(socketLocalEndpoint(use.descriptor()));
}

std::optional<SocketEndpoint> TCPSocket::remoteEndpoint() {
  auto use = socket_.use();
  const auto peer = socketConnectedPeer(use.descriptor());
  if (!peer) return std::nullopt;
  return socketEndpoint(*peer);
}

void TCPSocket::bind(std::uint16_t port, const std::optional<IPAddress>& address, bool reuseAddress) {
  auto use = socket_.use();
  bindIPSocket(use.descriptor(), family_, port, address, reuseAddress);
}

void TCPSocket::listen(int backlog) {
  auto use = socket_.use();
  listenSocket(use.descriptor(), backlog);
}

std::shared_ptr<TCPSocket> TCPSocket::accept(std::optional<double> timeout, const Token& token) {
  auto use = socket_.use();
  const auto deadline = makeDeadline(timeout);
  for (;;) {
    use.checkOpen();
    SocketAddress peer;
    peer.length = sizeof peer.storage;
    // Close-on-exec from the start, so that no child started meanwhile inherits it.
    const int descriptor = ::accept4(use.descriptor(), peer.pointer(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor >= 0) {
      IPAddress::Family family;
      if (peer.storage.ss_family == AF_INET6) {
        family = IPAddress::Family::IPv6;
      } else if (peer.storage.ss_family == AF_INET) {
        family = IPAddress::Family::IPv4;
      } else {
        ::close(descriptor);
        throw SocketError::invalidAddress("Accepted socket has an unsupported address family");
      }
      auto accepted = std::make_shared<TCPSocket>(Accepted{}, descriptor, family);
      eventEmitter_.yield(Event::connection());
      return accepted;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      wait(use, SocketWaitEvents::read(), remainingTime(deadline), token);
      continue;
    }
    auto failure = SocketError::systemCall("accept", error);
    fail(failure);
    throw failure;
  }
}

}  // namespace corvantis
