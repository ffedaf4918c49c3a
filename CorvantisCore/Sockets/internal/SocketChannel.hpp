// A socket's descriptor and event stream, with the operation steps the TCP, UDP and
// Unix-domain sockets share: the reported readiness wait, the retry loop of a system call,
// connect and close.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <sys/socket.h>

#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/Sockets/SocketError.hpp"
#include "CorvantisCore/Sockets/SocketEventEmitter.hpp"
#include "CorvantisCore/Sockets/SocketSupport.hpp"
#include "CorvantisCore/Sockets/internal/SocketDescriptor.hpp"
#include "platform/dispatch/CancellationToken.hpp"

namespace corvantis::internal {

template <typename Event>
class SocketChannel {
 public:
  using Token = platform::CancellationToken;
  using Deadline = std::optional<std::uint64_t>;

  // `onClose` runs once, after the descriptor is closed and before the close event.
  explicit SocketChannel(int descriptor, std::function<void()> onClose = {})
      : socket_(descriptor), onClose_(std::move(onClose)) {}
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  const platform::EventStream<Event>& events() const { return emitter_.stream(); }
  void yield(Event event) const { emitter_.yield(std::move(event)); }
  void fail(const SocketError& error) const { emitter_.yield(Event::failure(error)); }

  SocketDescriptor::Use use() { return socket_.use(); }
  // The descriptor number, also after closing.
  int number() const { return socket_.number(); }
  std::uint64_t nativeHandle() const { return static_cast<std::uint32_t>(socket_.number()); }
  bool closed() const { return socket_.isClosed(); }

  void close() {
    if (!socket_.close()) return;
    if (onClose_) onClose_();
    emitter_.yield(Event::close());
    emitter_.finish();
  }

  // The readiness wait, reported: read/write events after it; the error event when it fails,
  // and a close as well when the failure means the socket has ended.
  SocketReadyEvents wait(const SocketDescriptor::Use& use, SocketWaitEvents events, std::optional<double> timeout,
                         const Token& token) {
    try {
      auto ready = socket_.wait(use, events, timeout, token);
      if (events.contains(SocketWaitEvents::read())) emitter_.yield(Event::read());
      if (events.contains(SocketWaitEvents::write())) emitter_.yield(Event::write());
      return ready;
    } catch (const SocketError& error) {
      fail(error);
      if (error.kind() == SocketError::Kind::closed || error.kind() == SocketError::Kind::connectionClosed) close();
      throw;
    }
  }

  // Runs `call(descriptor)` until it returns >= 0: EINTR repeats it, EAGAIN waits for `events`
  // first, any other errno is reported and thrown as a failure of `name`.
  template <typename Call>
  auto retry(const SocketDescriptor::Use& use, SocketWaitEvents events, const Deadline& deadline, const Token& token,
             const char* name, Call call) {
    for (;;) {
      use.checkOpen();
      const auto result = call(use.descriptor());
      if (result >= 0) return result;
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        wait(use, events, remainingTime(deadline), token);
        continue;
      }
      auto failure = SocketError::systemCall(name, error);
      fail(failure);
      throw failure;
    }
  }

  // The connect of an IP socket of `family`; the address must be of that family.
  void connect(IPAddress::Family family, const IPAddress& address, std::uint16_t port, std::optional<double> timeout,
               const Token& token) {
    if (address.family() != family) throw SocketError::invalidAddress("Address family does not match this socket");
    auto use = this->use();
    const auto socketAddress = makeSocketAddress(address, port);
    const auto deadline = makeDeadline(timeout);
    connect(use, socketAddress, deadline, token);
  }

  void connect(const SocketDescriptor::Use& use, const SocketAddress& address, const Deadline& deadline,
               const Token& token) {
    bool retrying = false;
    double pause = 0.005;
    for (;;) {
      use.checkOpen();
      if (::connect(use.descriptor(), address.pointer(), address.length) == 0) return;
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EISCONN && retrying) return;
      if (error == EAGAIN) {
        // Linux: nothing is in progress (a full listen queue of a Unix socket, no free local
        // port for TCP), and poll has nothing to wait for. Try again a little later.
        const auto remaining = remainingTime(deadline);
        socket_.pause(use, remaining ? std::min(*remaining, pause) : pause, token);
        pause = std::min(pause * 2, 0.1);
        retrying = true;
        continue;
      }
      if (error == EINPROGRESS || error == EALREADY) {
        wait(use, SocketWaitEvents::write(), remainingTime(deadline), token);
        const auto pending = socketIntegerOption(use.descriptor(), SOL_SOCKET, SO_ERROR);
        if (pending == EAGAIN || pending == EINPROGRESS || pending == EALREADY) {
          retrying = true;
          continue;
        }
        if (pending != 0) throw failed(SocketError::systemCall("connect", pending));
        return;
      }
      throw failed(SocketError::systemCall("connect", error));
    }
  }

 private:
  SocketError failed(SocketError error) const {
    fail(error);
    return error;
  }

  SocketEventEmitter<Event> emitter_;
  SocketDescriptor socket_;
  std::function<void()> onClose_;
};

}  // namespace corvantis::internal
