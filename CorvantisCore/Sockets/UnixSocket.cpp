#include "CorvantisCore/Sockets/UnixSocket.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvantisCore/Sockets/internal/ConnectLoop.hpp"

namespace corvantis {

UnixSocket::UnixSocket() : socket_(makeSocket(AF_UNIX, SOCK_STREAM, 0)) {}

UnixSocket::UnixSocket(Accepted, int descriptor) : socket_(descriptor) {
  setNonBlocking(descriptor);
  setCloseOnExec(descriptor);
}

UnixSocket::~UnixSocket() { close(); }

std::uint64_t UnixSocket::nativeHandle() const { return static_cast<std::uint32_t>(socket_.number()); }

bool UnixSocket::closed() const { return socket_.isClosed(); }

void UnixSocket::close() {
  if (!socket_.close()) return;
  std::optional<std::string> path;
  std::optional<std::uint64_t> inode;
  {
    std::lock_guard guard(stateLock_);
    path = boundPath_;
    inode = boundPathInode_;
  }
  // Only the file this socket made: another server may have bound the path since.
  if (path && inode) {
    struct stat status {};
    if (::lstat(path->c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_ino) == *inode) {
      ::unlink(path->c_str());
    }
  }
  eventEmitter_.yield(Event::close());
  eventEmitter_.finish();
}

void UnixSocket::fail(const SocketError& error) { eventEmitter_.yield(Event::failure(error)); }

SocketReadyEvents UnixSocket::wait(const internal::SocketDescriptor::Use& use, SocketWaitEvents events,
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

std::string UnixSocket::normalisedPath(std::string_view path) {
  if (path.empty()) return {};
  std::string result;
  if (path.front() != '/') {
    char directory[PATH_MAX] = {};
    if (::getcwd(directory, sizeof directory) != nullptr) {
      result = directory;
      if (result.empty() || result.back() != '/') result += '/';
    }
  }
  result.append(path);
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

void UnixSocket::removeStaleSocketFile(const std::string& path) {
  // A socket file that someone still listens on is not stale: removing it would cut that
  // server off from every future client. Only a refused connect proves nobody is there.
  const auto address = makeUnixSocketAddress(path);
  const int probe = makeSocket(AF_UNIX, SOCK_STREAM, 0);
  const int result = ::connect(probe, address.pointer(), address.length);
  const int error = result == 0 ? 0 : errno;
  ::close(probe);
  if (result == 0 || error == EAGAIN || error == EINPROGRESS || error == EALREADY) {
    throw SocketError::invalidAddress("Path already exists: " + path);
  }
  if (error == ENOENT) return;
  if (error != ECONNREFUSED) throw SocketError::systemCall("connect", error);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw SocketError::systemCall("unlink", errno);
}

void UnixSocket::bind(std::string_view requestedPath, bool removeExisting) {
  auto use = socket_.use();
  const auto path = normalisedPath(requestedPath);
  if (path.empty()) throw SocketError::invalidAddress("Unix socket path must not be empty");

  if (removeExisting) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) throw SocketError::systemCall("lstat", errno);
    } else if (!S_ISSOCK(status.st_mode)) {
      throw SocketError::invalidAddress("Refusing to remove existing non-socket file at " + path);
    } else {
      removeStaleSocketFile(path);
    }
  } else {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) throw SocketError::invalidAddress("Path already exists: " + path);
  }

  const auto address = makeUnixSocketAddress(path);
  if (::bind(use.descriptor(), address.pointer(), address.length) != 0) throw SocketError::systemCall("bind", errno);

  std::optional<std::uint64_t> inode;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) throw SocketError::systemCall("lstat", errno);
  } else if (S_ISSOCK(status.st_mode)) {
    inode = static_cast<std::uint64_t>(status.st_ino);
  }
  std::lock_guard guard(stateLock_);
  boundPath_ = path;
  boundPathInode_ = inode;
}

void UnixSocket::listen(int backlog) {
  auto use = socket_.use();
  listenSocket(use.descriptor(), backlog);
}

std::shared_ptr<UnixSocket> UnixSocket::accept(std::optional<double> timeout, const Token& token) {
  auto use = socket_.use();
  const auto deadline = makeDeadline(timeout);
  for (;;) {
    use.checkOpen();
    SocketAddress peer;
    peer.length = sizeof peer.storage;
    const int descriptor = ::accept4(use.descriptor(), peer.pointer(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor >= 0) {
      auto accepted = std::make_shared<UnixSocket>(Accepted{}, descriptor);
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

void UnixSocket::connect(std::string_view path, std::optional<double> timeout, const Token& token) {
  auto use = socket_.use();
  const auto deadline = makeDeadline(timeout);
  const auto address = makeUnixSocketAddress(normalisedPath(path));
  internal::connectDescriptor(
      socket_, use, address, deadline, token,
      [this](const auto& u, SocketWaitEvents events, std::optional<double> t, const Token& k) { wait(u, events, t, k); },
      [this](SocketError error) {
        fail(error);
        return error;
      });
  eventEmitter_.yield(Event::connection());
}

std::int64_t UnixSocket::send(const Data& data, std::optional<double> timeout, const Token& token) {
  if (data.empty()) return 0;
  const auto deadline = makeDeadline(timeout);
  if (!sendLock_.lock(token)) throw CancellationError();
  struct Unlock {
    AsyncOperationLock& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{sendLock_};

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
  return static_cast<std::int64_t>(written);
}

std::int64_t UnixSocket::send(ByteBuffer& buffer, std::optional<std::int64_t> length, std::optional<double> timeout,
                              const Token& token) {
  const auto bytes = bytesForSend(buffer, length);
  if (bytes.empty()) return 0;
  return send(bytes, timeout, token);
}

Data UnixSocket::receive(std::int64_t maximumLength, std::optional<double> timeout, const Token& token) {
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

std::shared_ptr<ByteBuffer> UnixSocket::receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout,
                                                      const Token& token) {
  return makeReceivedBuffer(receive(maximumLength, timeout, token));
}

std::optional<std::string> UnixSocket::localPath() {
  auto use = socket_.use();
  return unixSocketPath(socketLocalEndpoint(use.descriptor()));
}

std::optional<std::string> UnixSocket::remotePath() {
  auto use = socket_.use();
  const auto peer = socketConnectedPeer(use.descriptor());
  if (!peer) return std::nullopt;
  return unixSocketPath(*peer);
}

}  // namespace corvantis
