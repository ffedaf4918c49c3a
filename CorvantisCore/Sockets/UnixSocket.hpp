// A non-blocking Unix-domain stream socket named by a path.
//
// Binding can remove a stale socket file left at the path (one that nothing listens on any
// more) but never anything else; closing removes the file this socket created, and only while
// the file at the path is still that same socket.
//
// Operations block the calling thread; a timeout (seconds) of none means no limit. close()
// from any thread wakes every operation waiting on the socket, which then throws closed.
// Cancelling the token ends a wait with CancellationError. Errors are SocketError.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CorvantisCore/Core/ByteBuffer.hpp"
#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCore/Sockets/AsyncOperationLock.hpp"
#include "CorvantisCore/Sockets/SocketError.hpp"
#include "CorvantisCore/Sockets/SocketEventEmitter.hpp"
#include "CorvantisCore/Sockets/StreamSocketEvent.hpp"
#include "CorvantisCore/Sockets/internal/SocketDescriptor.hpp"
#include "CorvantisCore/Sockets/internal/StreamSocketChannel.hpp"
#include "platform/dispatch/CancellationToken.hpp"

namespace corvantis {

class UnixSocket {
 public:
  using Event = StreamSocketEvent;
  using Token = platform::CancellationToken;

  UnixSocket();
  virtual ~UnixSocket();
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;

  const platform::EventStream<Event>& events() const { return channel_.events(); }
  std::uint64_t nativeHandle() const;
  bool closed() const;
  void close();

  // Relative paths are taken against the current directory; a trailing "/" is dropped.
  void bind(std::string_view path, bool removeExisting = false);
  void listen(int backlog);
  std::shared_ptr<UnixSocket> accept(std::optional<double> timeout = std::nullopt, const Token& token = Token::none());
  void connect(std::string_view path, std::optional<double> timeout = std::nullopt, const Token& token = Token::none());

  std::int64_t send(const Data& data, std::optional<double> timeout = std::nullopt, const Token& token = Token::none());
  std::int64_t send(ByteBuffer& buffer, std::optional<std::int64_t> length = std::nullopt,
                    std::optional<double> timeout = std::nullopt, const Token& token = Token::none());
  Data receive(std::int64_t maximumLength, std::optional<double> timeout = std::nullopt,
               const Token& token = Token::none());
  std::shared_ptr<ByteBuffer> receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout = std::nullopt,
                                            const Token& token = Token::none());

  // None for an unbound socket.
  std::optional<std::string> localPath();
  // None when not connected or when the peer has no path.
  std::optional<std::string> remotePath();

  // The form a path is bound and connected under.
  static std::string normalisedPath(std::string_view path);

 private:
  struct Accepted {};

 public:
  // Internal: wraps an accepted descriptor (closed again when this throws).
  UnixSocket(Accepted, int descriptor);

 private:
  void removeStaleSocketFile(const std::string& path);
  // Only the file this socket made: another server may have bound the path since.
  void removeBoundFile();

  mutable std::mutex stateLock_;
  std::optional<std::string> boundPath_;
  std::optional<std::uint64_t> boundPathInode_;
  internal::StreamSocketChannel channel_;
};

}  // namespace corvantis
