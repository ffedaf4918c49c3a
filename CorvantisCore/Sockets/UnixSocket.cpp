#include "CorvantisCore/Sockets/UnixSocket.hpp"

#include <cerrno>
#include <climits>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvantis {

UnixSocket::UnixSocket() : channel_(makeSocket(AF_UNIX, SOCK_STREAM, 0), [this] { removeBoundFile(); }) {}

UnixSocket::UnixSocket(Accepted, int descriptor) : channel_(descriptor, [this] { removeBoundFile(); }) {
  setNonBlocking(descriptor);
  setCloseOnExec(descriptor);
}

UnixSocket::~UnixSocket() { close(); }

std::uint64_t UnixSocket::nativeHandle() const { return channel_.nativeHandle(); }

bool UnixSocket::closed() const { return channel_.closed(); }

void UnixSocket::close() { channel_.close(); }

void UnixSocket::removeBoundFile() {
  std::optional<std::string> path;
  std::optional<std::uint64_t> inode;
  {
    std::lock_guard guard(stateLock_);
    path = boundPath_;
    inode = boundPathInode_;
  }
  if (path && inode) {
    struct stat status {};
    if (::lstat(path->c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_ino) == *inode) {
      ::unlink(path->c_str());
    }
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
  auto use = channel_.use();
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
  auto use = channel_.use();
  listenSocket(use.descriptor(), backlog);
}

std::shared_ptr<UnixSocket> UnixSocket::accept(std::optional<double> timeout, const Token& token) {
  return channel_.accept(timeout, token, [](int descriptor, const SocketAddress&) {
    return std::make_shared<UnixSocket>(Accepted{}, descriptor);
  });
}

void UnixSocket::connect(std::string_view path, std::optional<double> timeout, const Token& token) {
  auto use = channel_.use();
  const auto deadline = makeDeadline(timeout);
  const auto address = makeUnixSocketAddress(normalisedPath(path));
  channel_.connect(use, address, deadline, token);
}

std::int64_t UnixSocket::send(const Data& data, std::optional<double> timeout, const Token& token) {
  return channel_.send(data, timeout, token);
}

std::int64_t UnixSocket::send(ByteBuffer& buffer, std::optional<std::int64_t> length, std::optional<double> timeout,
                              const Token& token) {
  return channel_.send(buffer, length, timeout, token);
}

Data UnixSocket::receive(std::int64_t maximumLength, std::optional<double> timeout, const Token& token) {
  return channel_.receive(maximumLength, timeout, token);
}

std::shared_ptr<ByteBuffer> UnixSocket::receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout,
                                                      const Token& token) {
  return makeReceivedBuffer(receive(maximumLength, timeout, token));
}

std::optional<std::string> UnixSocket::localPath() {
  auto use = channel_.use();
  return unixSocketPath(socketLocalEndpoint(use.descriptor()));
}

std::optional<std::string> UnixSocket::remotePath() {
  auto use = channel_.use();
  const auto peer = socketConnectedPeer(use.descriptor());
  if (!peer) return std::nullopt;
  return unixSocketPath(*peer);
}

}  // namespace corvantis
