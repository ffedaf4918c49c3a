#include "CorvantisCore/Sockets/internal/StreamSocketChannel.hpp"

#include <sys/socket.h>

namespace corvantis::internal {

std::int64_t StreamSocketChannel::send(const Data& data, std::optional<double> timeout, const Token& token) {
  if (data.empty()) return 0;
  const auto deadline = makeDeadline(timeout);
  if (!sendLock_.lock(token)) throw CancellationError();
  struct Unlock {
    AsyncOperationLock& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{sendLock_};

  auto use = this->use();
  std::size_t written = 0;
  while (written < data.size()) {
    const auto result = retry(use, SocketWaitEvents::write(), deadline, token, "send", [&](int descriptor) {
      return ::send(descriptor, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    });
    if (result == 0) {
      close();
      throw SocketError::connectionClosed();
    }
    written += static_cast<std::size_t>(result);
    yield(Event::didWrite(result));
  }
  return static_cast<std::int64_t>(written);
}

std::int64_t StreamSocketChannel::send(ByteBuffer& buffer, std::optional<std::int64_t> length,
                                       std::optional<double> timeout, const Token& token) {
  const auto bytes = bytesForSend(buffer, length);
  if (bytes.empty()) return 0;
  return send(bytes, timeout, token);
}

Data StreamSocketChannel::receive(std::int64_t maximumLength, std::optional<double> timeout, const Token& token) {
  if (maximumLength < 1) throw SocketError::invalidArgument("maximumLength must be > 0");
  auto use = this->use();
  const auto deadline = makeDeadline(timeout);
  Data buffer;
  const auto result = retry(use, SocketWaitEvents::read(), deadline, token, "recv", [&](int descriptor) {
    buffer = Data(static_cast<std::size_t>(maximumLength));
    return ::recv(descriptor, buffer.data(), buffer.size(), 0);
  });
  if (result == 0) {
    close();
    throw SocketError::connectionClosed();
  }
  buffer.resize(static_cast<std::size_t>(result));
  yield(Event::didRead(result));
  return buffer;
}

int StreamSocketChannel::acceptDescriptor(const SocketDescriptor::Use& use, const Deadline& deadline,
                                          const Token& token, SocketAddress& peer) {
  return retry(use, SocketWaitEvents::read(), deadline, token, "accept", [&](int descriptor) {
    peer = SocketAddress{};
    peer.length = sizeof peer.storage;
    // Close-on-exec from the start, so that no child started meanwhile inherits it.
    return ::accept4(descriptor, peer.pointer(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
}

}  // namespace corvantis::internal
