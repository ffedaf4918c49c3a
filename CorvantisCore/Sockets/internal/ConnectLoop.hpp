// The connect steps shared by the TCP, UDP and Unix-domain sockets.
#pragma once

#include <algorithm>
#include <cerrno>
#include <optional>

#include <sys/socket.h>

#include "CorvantisCore/Sockets/SocketSupport.hpp"
#include "CorvantisCore/Sockets/internal/SocketDescriptor.hpp"

namespace corvantis::internal {

// `wait(use, events, timeout, token)` is the socket's own readiness wait (it yields the wait's
// events); `fail(error)` yields the error event and returns the error to throw.
template <typename Wait, typename Fail>
void connectDescriptor(SocketDescriptor& socket, const SocketDescriptor::Use& use, const SocketAddress& address,
                       const std::optional<std::uint64_t>& deadline, const platform::CancellationToken& token,
                       Wait wait, Fail fail) {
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
      socket.pause(use, remaining ? std::min(*remaining, pause) : pause, token);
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
      if (pending != 0) throw fail(SocketError::systemCall("connect", pending));
      return;
    }
    throw fail(SocketError::systemCall("connect", error));
  }
}

}  // namespace corvantis::internal
