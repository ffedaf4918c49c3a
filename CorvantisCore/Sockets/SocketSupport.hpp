// The shared ground of the sockets: descriptor creation, socket addresses, deadlines and the
// readiness wait, shared by the socket classes.
//
// Deadlines are nanoseconds on CLOCK_MONOTONIC. Every wait can also end early: when the
// socket's wake descriptor becomes readable (the socket was closed: SocketError::closed) or
// when the caller's token is cancelled (CancellationError).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include "CorvantisCore/Core/ByteBuffer.hpp"
#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPHost.hpp"
#include "CorvantisCore/Sockets/SocketDefaults.hpp"
#include "CorvantisCore/Sockets/SocketEndpoint.hpp"
#include "CorvantisCore/Sockets/SocketError.hpp"
#include "platform/dispatch/CancellationToken.hpp"

namespace corvantis {

// A socket address and its length.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* pointer() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* pointer() { return reinterpret_cast<sockaddr*>(&storage); }
};

// A non-blocking, close-on-exec descriptor. Linux has no SO_NOSIGPIPE: every send of the
// socket layer passes MSG_NOSIGNAL instead.
int makeSocket(int domain, int type, int protocol);
// AF_INET6 for IPv6, AF_INET otherwise.
int socketDomain(IPAddress::Family family);
void setCloseOnExec(int descriptor);
// O_NONBLOCK on, keeping the other status flags ("fcntl(F_GETFL)", "fcntl(F_SETFL)").
void setNonBlocking(int descriptor);

std::uint64_t monotonicNanoseconds();
// None: no limit. Negative or NaN: invalidArgument("timeout must be >= 0").
std::optional<std::uint64_t> makeDeadline(std::optional<double> timeout);
// The seconds left before `deadline` for the next wait (none: no limit); throws timedOut once
// the deadline has come.
std::optional<double> remainingTime(const std::optional<std::uint64_t>& deadline);

SocketAddress makeSocketAddress(const IPAddress& address, std::uint16_t port);
SocketAddress makeWildcardSocketAddress(IPAddress::Family family, std::uint16_t port);

// Longest path a Unix socket address holds here, leaving room for the terminating zero.
std::size_t unixSocketPathLimit();
SocketAddress makeUnixSocketAddress(std::string_view path);
std::optional<std::string> unixSocketPath(const SocketAddress& address);

SocketAddress socketLocalEndpoint(int descriptor);   // getsockname
SocketAddress socketRemoteEndpoint(int descriptor);  // getpeername
// The peer's address; none when the socket is not connected (ENOTCONN).
std::optional<SocketAddress> socketConnectedPeer(int descriptor);
std::int32_t socketIntegerOption(int descriptor, int level, int option);
// Sets an integer option to 1 ("setsockopt").
void enableSocketOption(int descriptor, int level, int option);

// The bind of an IP socket of `family`: the address (none: the any-address) must be of that
// family; SO_REUSEADDR first when asked.
void bindIPSocket(int descriptor, IPAddress::Family family, std::uint16_t port, const std::optional<IPAddress>& address,
                  bool reuseAddress);
// The backlog is clamped to 1...SocketDefaults::maxBacklog.
void listenSocket(int descriptor, int backlog);

// Poll timeout in milliseconds: none -> -1, negative -> invalidArgument, capped at INT_MAX.
int pollTimeoutMilliseconds(std::optional<double> timeout);

// Blocks until `descriptor` is ready for one of `events`, the timeout passes (timedOut) or
// poll reports a failure. `wakeDescriptor` and `cancelDescriptor` (-1: none) end the wait
// with closed and CancellationError when they become readable.
SocketReadyEvents pollSocket(int descriptor, SocketWaitEvents events, std::optional<double> timeout,
                             int wakeDescriptor = -1, int cancelDescriptor = -1);
// pollSocket with cancellation by token.
SocketReadyEvents waitForEvent(int descriptor, SocketWaitEvents events, std::optional<double> timeout,
                               int wakeDescriptor = -1,
                               const platform::CancellationToken& token = platform::CancellationToken::none());

// Sleeps for up to `seconds` or until the wake descriptor or the token fires (closed /
// CancellationError). Used where Linux offers nothing to wait on (a full listen queue).
void pauseSocket(double seconds, int wakeDescriptor, const platform::CancellationToken& token);

// The endpoint of an AF_INET or AF_INET6 address; none for anything else.
std::optional<SocketEndpoint> socketEndpoint(const SocketAddress& address);

// The bytes a buffer send puts out: the first `length` buffered bytes (none: all), copied
// without consuming them. Empty for a length of 0.
Data bytesForSend(ByteBuffer& buffer, std::optional<std::int64_t> length);
// A host-order buffer holding what a receive returned (capacity at least 1).
std::shared_ptr<ByteBuffer> makeReceivedBuffer(const Data& data);

// The host a connect by text names; hostResolutionFailed for text that is no host.
IPHost parseSocketHost(std::string_view text);
// The first address of the host in the socket's family. Cancellation gives CancellationError.
IPAddress resolveSocketHost(const IPHost& host, IPAddress::Family family,
                            const IPHost::ResolutionOptions& resolutionOptions,
                            const platform::CancellationToken& token);

}  // namespace corvantis
