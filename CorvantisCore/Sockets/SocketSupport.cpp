#include "CorvantisCore/Sockets/SocketSupport.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include "CorvantisCore/IP/IPHost.hpp"

namespace corvantis {

int makeSocket(int domain, int type, int protocol) {
  // SOCK_CLOEXEC closes the window in which a child started by another thread could inherit it.
  const int descriptor = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (descriptor == -1) throw SocketError::systemCall("socket", errno);
  try {
    setNonBlocking(descriptor);
    setCloseOnExec(descriptor);
  } catch (...) {
    ::close(descriptor);
    throw;
  }
  return descriptor;
}

int socketDomain(IPAddress::Family family) { return family == IPAddress::Family::IPv6 ? AF_INET6 : AF_INET; }

void setNonBlocking(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) throw SocketError::systemCall("fcntl(F_GETFL)", errno);
  if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) throw SocketError::systemCall("fcntl(F_SETFL)", errno);
}

void setCloseOnExec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags < 0) throw SocketError::systemCall("fcntl(F_GETFD)", errno);
  if (::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) throw SocketError::systemCall("fcntl(F_SETFD)", errno);
}

std::uint64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

std::optional<std::uint64_t> makeDeadline(std::optional<double> timeout) {
  if (!timeout) return std::nullopt;
  if (std::isnan(*timeout) || *timeout < 0) throw SocketError::invalidArgument("timeout must be >= 0");
  const auto now = monotonicNanoseconds();
  const double addend = *timeout * 1e9;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // 2^64 as a double; anything at or beyond it does not fit.
  if (addend >= 18446744073709551616.0) return max;
  const auto nanoseconds = static_cast<std::uint64_t>(addend);
  if (nanoseconds > max - now) return max;
  return now + nanoseconds;
}

std::optional<double> remainingTime(const std::optional<std::uint64_t>& deadline) {
  if (!deadline) return std::nullopt;
  const auto now = monotonicNanoseconds();
  if (now >= *deadline) throw SocketError::timedOut();
  return static_cast<double>(*deadline - now) / 1e9;
}

SocketAddress makeSocketAddress(const IPAddress& address, std::uint16_t port) {
  if (address.family() == IPAddress::Family::IPv4) {
    if (address.addr().size() < 4) throw SocketError::invalidAddress("IPv4 address has an invalid byte count");
  } else if (address.addr().size() < 16) {
    throw SocketError::invalidAddress("IPv6 address has an invalid byte count");
  }
  SocketAddress result;
  result.length = address.toSockAddr(result.storage, port);
  return result;
}

SocketAddress makeWildcardSocketAddress(IPAddress::Family family, std::uint16_t port) {
  SocketAddress result;
  if (family == IPAddress::Family::IPv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&result.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    result.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    result.length = sizeof(sockaddr_in6);
  }
  return result;
}

std::size_t unixSocketPathLimit() { return sizeof(sockaddr_un::sun_path) - 1; }

SocketAddress makeUnixSocketAddress(std::string_view path) {
  if (path.empty()) throw SocketError::invalidAddress("Unix socket path must not be empty");
  if (path.find('\0') != std::string_view::npos) {
    throw SocketError::invalidAddress("Unix socket path contains an embedded NUL byte");
  }
  if (path.size() > unixSocketPathLimit()) throw SocketError::invalidAddress("Unix socket path exceeds the platform limit");
  SocketAddress result;
  auto* un = reinterpret_cast<sockaddr_un*>(&result.storage);
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  result.length = sizeof(sockaddr_un);
  return result;
}

std::optional<std::string> unixSocketPath(const SocketAddress& address) {
  const auto* un = reinterpret_cast<const sockaddr_un*>(&address.storage);
  // A path of the full field has no terminating zero; the storage beyond it is.
  const std::size_t available = sizeof(sockaddr_un::sun_path);
  if (un->sun_path[0] == '\0') return std::nullopt;
  return std::string(un->sun_path, ::strnlen(un->sun_path, available));
}

namespace {

template <typename Call>
SocketAddress endpointOf(int descriptor, Call call, const char* name) {
  SocketAddress result;
  result.length = sizeof(result.storage);
  if (call(descriptor, result.pointer(), &result.length) != 0) throw SocketError::systemCall(name, errno);
  return result;
}

}  // namespace

SocketAddress socketLocalEndpoint(int descriptor) { return endpointOf(descriptor, ::getsockname, "getsockname"); }

SocketAddress socketRemoteEndpoint(int descriptor) { return endpointOf(descriptor, ::getpeername, "getpeername"); }

std::optional<SocketAddress> socketConnectedPeer(int descriptor) {
  try {
    return socketRemoteEndpoint(descriptor);
  } catch (const SocketError& error) {
    if (error.kind() == SocketError::Kind::systemCall && error.code() == ENOTCONN) return std::nullopt;
    throw;
  }
}

std::int32_t socketIntegerOption(int descriptor, int level, int option) {
  std::int32_t value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(descriptor, level, option, &value, &length) != 0) throw SocketError::systemCall("getsockopt", errno);
  return value;
}

void enableSocketOption(int descriptor, int level, int option) {
  int one = 1;
  if (::setsockopt(descriptor, level, option, &one, sizeof one) != 0) throw SocketError::systemCall("setsockopt", errno);
}

void bindIPSocket(int descriptor, IPAddress::Family family, std::uint16_t port, const std::optional<IPAddress>& address,
                  bool reuseAddress) {
  if (address && address->family() != family) {
    throw SocketError::invalidAddress("Address family does not match this socket");
  }
  if (reuseAddress) enableSocketOption(descriptor, SOL_SOCKET, SO_REUSEADDR);
  const auto socketAddress = address ? makeSocketAddress(*address, port) : makeWildcardSocketAddress(family, port);
  if (::bind(descriptor, socketAddress.pointer(), socketAddress.length) != 0) throw SocketError::systemCall("bind", errno);
}

void listenSocket(int descriptor, int backlog) {
  if (::listen(descriptor, std::clamp(backlog, 1, SocketDefaults::maxBacklog)) != 0) {
    throw SocketError::systemCall("listen", errno);
  }
}

int pollTimeoutMilliseconds(std::optional<double> timeout) {
  if (!timeout) return -1;
  if (std::isnan(*timeout) || *timeout < 0) throw SocketError::invalidArgument("timeout must be >= 0");
  const double milliseconds = *timeout * 1000.0;
  if (milliseconds > static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(milliseconds);
}

SocketReadyEvents pollSocket(int descriptor, SocketWaitEvents events, std::optional<double> timeout, int wakeDescriptor,
                             int cancelDescriptor) {
  const int milliseconds = pollTimeoutMilliseconds(timeout);
  // An interrupted poll resumes with what is left of the time, not the whole timeout again.
  const auto deadline = makeDeadline(timeout);
  int passTimeout = milliseconds;
  for (;;) {
    pollfd entries[3] = {};
    nfds_t count = 1;
    entries[0].fd = descriptor;
    if (events.contains(SocketWaitEvents::read())) entries[0].events |= POLLIN;
    if (events.contains(SocketWaitEvents::write())) entries[0].events |= POLLOUT;
    int wakeIndex = -1;
    int cancelIndex = -1;
    if (wakeDescriptor >= 0) {
      wakeIndex = static_cast<int>(count);
      entries[count++] = {wakeDescriptor, POLLIN, 0};
    }
    if (cancelDescriptor >= 0) {
      cancelIndex = static_cast<int>(count);
      entries[count++] = {cancelDescriptor, POLLIN, 0};
    }

    const int result = ::poll(entries, count, passTimeout);
    if (result == 0) throw SocketError::timedOut();
    if (result < 0) {
      const int error = errno;
      if (error != EINTR) throw SocketError::systemCall("poll", error);
      if (deadline) {
        const auto now = monotonicNanoseconds();
        if (now >= *deadline) throw SocketError::timedOut();
        passTimeout = pollTimeoutMilliseconds(static_cast<double>(*deadline - now) / 1e9);
      }
      continue;
    }
    if (wakeIndex >= 0 && entries[wakeIndex].revents != 0) throw SocketError::closed();
    if (cancelIndex >= 0 && entries[cancelIndex].revents != 0) throw CancellationError();

    SocketReadyEvents ready;
    const short returned = entries[0].revents;
    if (returned & POLLIN) ready = ready | SocketReadyEvents::readable();
    if (returned & POLLOUT) ready = ready | SocketReadyEvents::writable();
    if (returned & POLLERR) ready = ready | SocketReadyEvents::error();
    if (returned & POLLHUP) ready = ready | SocketReadyEvents::hangUp();
    if (returned & POLLNVAL) ready = ready | SocketReadyEvents::invalid();

    if (events.contains(SocketWaitEvents::read()) && ready.contains(SocketReadyEvents::readable())) return ready;
    if (events.contains(SocketWaitEvents::write()) &&
        ready.without(SocketReadyEvents::readable()) == SocketReadyEvents::writable()) {
      return ready;
    }
    if (ready.contains(SocketReadyEvents::invalid())) throw SocketError::closed();
    // Linux reports a refused connect as POLLOUT|POLLERR|POLLHUP: the pending error says what
    // happened, so it is read before a hang-up is taken for a plain close.
    if (ready.contains(SocketReadyEvents::error())) {
      std::int32_t pending = 0;
      try {
        pending = socketIntegerOption(descriptor, SOL_SOCKET, SO_ERROR);
      } catch (const SocketError&) {
        pending = 0;
      }
      if (pending != 0) throw SocketError::systemCall("poll", pending);
      throw SocketError::connectionClosed();
    }
    if (ready.contains(SocketReadyEvents::hangUp())) throw SocketError::connectionClosed();
    // Something that was not asked for: wait again.
  }
}

namespace {

// An eventfd that a cancellation callback may still write to after the wait has returned.
struct CancelSignal {
  int descriptor = -1;
  ~CancelSignal() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

template <typename Body>
auto withCancelDescriptor(const platform::CancellationToken& token, Body body) {
  if (token == platform::CancellationToken::none()) return body(-1);
  auto signal = std::make_shared<CancelSignal>();
  signal->descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal->descriptor < 0) throw SocketError::systemCall("eventfd", errno);
  auto id = token.onCancel([signal] { ::eventfd_write(signal->descriptor, 1); });
  struct Remove {
    const platform::CancellationToken& token;
    platform::CancellationToken::CallbackId id;
    ~Remove() {
      if (id != 0) token.removeOnCancel(id);
    }
  } remove{token, id};
  return body(signal->descriptor);
}

}  // namespace

SocketReadyEvents waitForEvent(int descriptor, SocketWaitEvents events, std::optional<double> timeout,
                               int wakeDescriptor, const platform::CancellationToken& token) {
  return withCancelDescriptor(token, [&](int cancelDescriptor) {
    return pollSocket(descriptor, events, timeout, wakeDescriptor, cancelDescriptor);
  });
}

void pauseSocket(double seconds, int wakeDescriptor, const platform::CancellationToken& token) {
  withCancelDescriptor(token, [&](int cancelDescriptor) {
    pollfd entries[2] = {};
    nfds_t count = 0;
    if (wakeDescriptor >= 0) entries[count++] = {wakeDescriptor, POLLIN, 0};
    if (cancelDescriptor >= 0) entries[count++] = {cancelDescriptor, POLLIN, 0};
    const auto deadline = makeDeadline(seconds);
    for (;;) {
      const auto now = monotonicNanoseconds();
      if (now >= *deadline) return 0;
      const int result = ::poll(entries, count, pollTimeoutMilliseconds(static_cast<double>(*deadline - now) / 1e9));
      if (result < 0 && errno == EINTR) continue;
      if (result <= 0) return 0;
      for (nfds_t i = 0; i < count; ++i) {
        if (entries[i].revents == 0) continue;
        if (entries[i].fd == wakeDescriptor) throw SocketError::closed();
        throw CancellationError();
      }
    }
  });
}

std::optional<SocketEndpoint> socketEndpoint(const SocketAddress& address) {
  const int family = address.storage.ss_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  auto ip = IPAddress::fromSockAddr(&address.storage);
  if (!ip) return std::nullopt;
  const std::uint16_t port = family == AF_INET
                                 ? ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
  return SocketEndpoint{*ip, port};
}

}  // namespace corvantis

namespace corvantis {

Data bytesForSend(ByteBuffer& buffer, std::optional<std::int64_t> length) {
  const auto count = buffer.count();
  const auto wanted = length.value_or(count);
  if (wanted < 0) throw SocketError::invalidArgument("length must be >= 0");
  if (wanted > count) throw SocketError::invalidArgument("length exceeds buffer content");
  if (wanted == 0) return {};
  auto bytes = buffer.peekData(wanted);
  if (!bytes) throw SocketError::invalidArgument("Unable to read bytes from ByteBuffer");
  return std::move(*bytes);
}

std::shared_ptr<ByteBuffer> makeReceivedBuffer(const Data& data) {
  auto buffer = std::make_shared<ByteBuffer>(std::max<std::int64_t>(static_cast<std::int64_t>(data.size()), 1),
                                             ByteBuffer::endiannessHost());
  buffer->write(data);
  return buffer;
}

IPHost parseSocketHost(std::string_view text) {
  auto host = IPHost::make(text);
  if (!host) throw SocketError::hostResolutionFailed("Unable to parse host " + std::string(text));
  return std::move(*host);
}

IPAddress resolveSocketHost(const IPHost& host, IPAddress::Family family,
                            const IPHost::ResolutionOptions& resolutionOptions,
                            const platform::CancellationToken& token) {
  if (resolutionOptions.family && *resolutionOptions.family != family) {
    throw SocketError::invalidArgument("Resolution family does not match this socket");
  }
  const auto noResults = [&] {
    return SocketError::hostResolutionFailed(std::string("No usable ") +
                                             (family == IPAddress::Family::IPv6 ? "IPv6" : "IPv4") +
                                             " addresses found for " + host.safeDomain());
  };
  std::vector<IPAddress> addresses;
  try {
    addresses = host.resolve(IPHost::ResolutionOptions{family, resolutionOptions.configuredFamiliesOnly}, token);
  } catch (const IPHost::ResolutionError& error) {
    switch (error.kind()) {
      case IPHost::ResolutionError::Kind::cancelled: throw CancellationError();
      case IPHost::ResolutionError::Kind::noResults: throw noResults();
      case IPHost::ResolutionError::Kind::failed:
        throw SocketError::hostResolutionFailed("Unable to resolve " + host.safeDomain() + ": " + error.description());
    }
    throw;
  }
  if (addresses.empty()) throw noResults();
  return addresses.front();
}

}  // namespace corvantis
