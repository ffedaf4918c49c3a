/*
 * Opens, accepts and uses the sockets behind the relay channels, and turns the failures of
 * connecting, binding, accepting and transferring into VpnObfsError. Connecting and binding share
 * one pattern: choose the address families for the host, try each with a fresh socket, close a
 * socket that failed, and throw the last failure, mapped, when no family worked. The socket that
 * succeeded is handed to the object that reads, writes or accepts on it. A plain read reports an
 * ended stream as empty data, while exact reads and writes throw.
 */
#include "obfuscation/io/Connections.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>
#include <vector>

#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPHost.hpp"
#include "CorvantisCrypto/TLS/TLSError.hpp"

namespace obfuscation {
namespace {

using corvantis::IPAddress;
using corvantis::SocketError;
using corvantis::crypto::TLSError;
using corvantis::crypto::TLSSocket;

// A literal address fixes the family; anything else gets both, and callers try them in this order.
// So "::1" yields IPv6 alone and "localhost" yields IPv4, then IPv6. The list must never be empty:
// the callers' loops rely on at least one attempt to set the exception they map at the end.
std::vector<IPAddress::Family> familiesOf(const std::string& host) {
  if (IPAddress::fromString(host, IPAddress::Family::IPv4)) return {IPAddress::Family::IPv4};
  if (IPAddress::fromString(host, IPAddress::Family::IPv6)) return {IPAddress::Family::IPv6};
  return {IPAddress::Family::IPv4, IPAddress::Family::IPv6};
}

// The operation name goes only into the timeout text and the fallback. A failed system call names
// its own function instead, so a "recv" error with code 104 reads "recv failed (104): Connection
// reset by peer" whatever the operation was.
VpnObfsError mapped(const SocketError& error, std::string_view operation) {
  using Kind = SocketError::Kind;
  switch (error.kind()) {
    case Kind::invalidArgument:
    case Kind::invalidAddress: return VpnObfsError::invalidArgument(error.text());
    case Kind::unsupportedPlatform: return VpnObfsError::unsupported(error.text());
    case Kind::hostResolutionFailed: return VpnObfsError::io(error.text());
    case Kind::systemCall:
      return VpnObfsError::io(error.function() + " failed (" + std::to_string(error.code()) + "): " + error.message());
    case Kind::timedOut: return VpnObfsError::io(std::string(operation) + " timed out");
    case Kind::closed:
    case Kind::connectionClosed: return VpnObfsError::io("connection closed");
  }
  // Catches a kind the switch does not list, so a kind added to SocketError still gets a text.
  return VpnObfsError::io(std::string(operation) + " failed: " + error.description());
}

std::string describe(const std::optional<corvantis::SocketEndpoint>& endpoint) {
  return endpoint ? endpoint->description() : "0.0.0.0:0";
}

// Descriptions must not throw, even after the socket has been closed. A failing query and a
// missing endpoint therefore give the same placeholder, and callers cannot tell the two apart.
template <typename F>
std::string describeSafely(F&& query) {
  try {
    return describe(query());
  } catch (...) {
    return "0.0.0.0:0";
  }
}

// Both kinds count as the end, so a read cut short by a close() in another thread looks the same
// to its caller as a peer that finished sending.
bool isEndOfStream(const SocketError& error) {
  return error.kind() == SocketError::Kind::closed || error.kind() == SocketError::Kind::connectionClosed;
}

bool isEndOfStream(const TLSError& error) {
  return error.kind() == TLSError::Kind::closed || error.kind() == TLSError::Kind::connectionClosed;
}

// Keeps the low 16 bits only, so the port must already lie in 0 to 65535; 65536 would turn into 0.
std::uint16_t portOf(std::int64_t port) { return static_cast<std::uint16_t>(port); }

// The core socket names the wait ("poll") when a non-blocking connect fails afterwards; to the
// caller it is the connect that failed.
std::exception_ptr asConnectFailure(std::exception_ptr error) {
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr; the handlers below then
    // pick by type.
    std::rethrow_exception(error);
  } catch (const SocketError& socketError) {
    if (socketError.kind() == SocketError::Kind::systemCall && socketError.function() == "poll") {
      return std::make_exception_ptr(SocketError::systemCall("connect", socketError.code(), socketError.message()));
    }
  } catch (const TLSError& tlsError) {
    // The TLS socket wraps the same poll failure one level deeper. It is unwrapped to a plain
    // SocketError here, which mapTLSError later passes on to mapSocketError, so both kinds of
    // connection report "connect failed (...)".
    const auto& inner = tlsError.socketError();
    if (inner && inner->kind() == SocketError::Kind::systemCall && inner->function() == "poll") {
      return std::make_exception_ptr(SocketError::systemCall("connect", inner->code(), inner->message()));
    }
  } catch (...) {
  }
  return error;
}

}  // namespace

// Returns the mapped error rather than throwing it, so the call sites write the throw themselves.
// The pointer must not be null, since it is rethrown to find its type. Handlers are tried in
// order: the specific types have to stay ahead of std::exception.
VpnObfsError TCPClientConnection::mapSocketError(const std::exception_ptr& error, std::string_view operation) {
  try {
    std::rethrow_exception(error);
  } catch (const VpnObfsError& own) {
    // An error that is already mapped keeps its kind and text, which lets bind throw its own
    // "unable to resolve" error inside the try and still go through this function.
    return own;
  } catch (const SocketError& socketError) {
    return mapped(socketError, operation);
  } catch (const std::exception& other) {
    return VpnObfsError::io(std::string(operation) + " failed: " + other.what());
  } catch (...) {
    return VpnObfsError::io(std::string(operation) + " failed: unknown error");
  }
}

std::shared_ptr<TCPClientConnection> TCPClientConnection::connect(const NetworkEndpoint& endpoint) {
  std::exception_ptr last;
  for (auto family : familiesOf(endpoint.host)) {
    std::shared_ptr<corvantis::TCPSocket> socket;
    try {
      socket = std::make_shared<corvantis::TCPSocket>(family);
    } catch (...) {
      // With no socket there is nothing to close. A system without this family merely moves on to
      // the next one.
      last = std::current_exception();
      continue;
    }
    try {
      socket->connect(std::string_view(endpoint.host), portOf(endpoint.port), std::nullopt,
                      corvantis::IPHost::ResolutionOptions{});
      return std::make_shared<TCPClientConnection>(std::move(socket));
    } catch (...) {
      // The exception is captured before close(), and the failed socket is closed before the next
      // family is tried with a new one.
      last = asConnectFailure(std::current_exception());
      socket->close();
    }
  }
  // Only the last attempt is reported: for a name, if IPv4 is refused and IPv6 then fails to
  // resolve, the caller sees the IPv6 failure.
  throw mapSocketError(last, "connect");
}

Data TCPClientConnection::read(std::int64_t maximumLength, std::optional<double> timeout) {
  // Asking for nothing returns empty without touching the socket. As empty also means end of
  // stream, a caller that tests for the end must ask for at least one byte.
  if (maximumLength < 1) return {};
  try {
    return socket_->receive(maximumLength, timeout);
  } catch (const SocketError& error) {
    if (isEndOfStream(error)) return {};
    throw mapped(error, "receive");
  } catch (...) {
    throw mapSocketError(std::current_exception(), "receive");
  }
}

// The timeout applies to each receive, not to the whole call: ten bytes arriving singly with a
// limit of 5 seconds may take almost 50. On failure the bytes gathered so far are dropped, so the
// stream cannot be resumed at a known position.
Data TCPClientConnection::readExactly(std::int64_t count, std::optional<double> timeout) {
  if (count < 1) return {};
  Data held;
  held.reserve(static_cast<std::size_t>(count));
  while (static_cast<std::int64_t>(held.size()) < count) {
    Data chunk;
    try {
      // Asks only for what is still missing, which leaves the bytes of the next message in the
      // socket.
      chunk = socket_->receive(count - static_cast<std::int64_t>(held.size()), timeout);
    } catch (const SocketError& error) {
      if (isEndOfStream(error)) throw VpnObfsError::io("unexpected EOF");
      throw mapped(error, "receive");
    } catch (...) {
      throw mapSocketError(std::current_exception(), "receive");
    }
    // An empty chunk would leave the size unchanged and the loop would never finish.
    if (chunk.empty()) throw VpnObfsError::io("unexpected EOF");
    held.insert(held.end(), chunk.begin(), chunk.end());
  }
  return held;
}

void TCPClientConnection::write(const Data& data, std::optional<double> timeout) {
  if (data.empty()) return;
  try {
    socket_->send(data, timeout);
  } catch (...) {
    // Unlike a read, a write on an ended connection is an error, "connection closed", because the
    // data was not delivered.
    throw mapSocketError(std::current_exception(), "send");
  }
}

std::string TCPClientConnection::localDescription() const {
  return describeSafely([&] { return socket_->localEndpoint(); });
}

std::string TCPClientConnection::remoteDescription() const {
  return describeSafely([&] { return socket_->remoteEndpoint(); });
}

// Sorts TLS failures: handshake, validation and OpenSSL errors become protocol violations, while
// closing, timeouts and internal errors become io. The pointer must not be null.
VpnObfsError TLSClientConnection::mapTLSError(const std::exception_ptr& error, std::string_view operation) {
  try {
    std::rethrow_exception(error);
  } catch (const TLSError& tlsError) {
    using Kind = TLSError::Kind;
    switch (tlsError.kind()) {
      case Kind::invalidArgument: return VpnObfsError::invalidArgument(tlsError.message());
      case Kind::handshakeFailed:
      case Kind::validationFailed:
      case Kind::openSSL: return VpnObfsError::protocolViolation(tlsError.message());
      case Kind::transport:
        // A transport error carries the socket error beneath it, which gets the same texts as on
        // plain TCP. Without one, the break leads to the general text after the switch.
        if (tlsError.socketError()) return mapped(*tlsError.socketError(), operation);
        break;
      case Kind::internalError: return VpnObfsError::io(std::string(operation) + " failed: " + tlsError.message());
      case Kind::closed:
      case Kind::connectionClosed: return VpnObfsError::io("connection closed");
      case Kind::timedOut: return VpnObfsError::io(std::string(operation) + " timed out");
      case Kind::identityRequired: return VpnObfsError::protocolViolation("TLS client identity required");
    }
    return VpnObfsError::io(std::string(operation) + " failed: " + tlsError.description());
  } catch (...) {
    // Anything that is not a TLSError, such as the SocketError made by asConnectFailure, is mapped
    // by the TCP rules.
    return TCPClientConnection::mapSocketError(std::current_exception(), operation);
  }
}

std::shared_ptr<TLSClientConnection> TLSClientConnection::connect(const NetworkEndpoint& endpoint,
                                                                  const std::string& serverName) {
  std::exception_ptr last;
  for (auto family : familiesOf(endpoint.host)) {
    // Built anew for each family because create() takes it by move.
    TLSSocket::Configuration configuration;
    configuration.role = TLSSocket::Role::client;
    configuration.minimumTLSVersion = TLSSocket::TLSVersion::tls1_2;
    configuration.maximumTLSVersion = TLSSocket::TLSVersion::tls1_3;
    configuration.clientCertificateRequirement = TLSSocket::ClientCertificateRequirement::notRequested;
    // Validation uses serverName while the connection goes to endpoint.host, so the two may
    // differ.
    configuration.peerValidation = TLSSocket::PeerValidation::trustSystem(serverName);
    configuration.readBufferSize = 32768;
    std::shared_ptr<corvantis::crypto::TLSTCPSocket> socket;
    try {
      socket = corvantis::crypto::TLSTCPSocket::create(family, std::move(configuration));
    } catch (...) {
      last = std::current_exception();
      continue;
    }
    try {
      socket->connect(std::string_view(endpoint.host), portOf(endpoint.port), std::nullopt,
                      corvantis::IPHost::ResolutionOptions{});
      return std::make_shared<TLSClientConnection>(std::move(socket));
    } catch (...) {
      last = asConnectFailure(std::current_exception());
      socket->close();
    }
  }
  throw mapTLSError(last, "TLS connect");
}

Data TLSClientConnection::read(std::int64_t maximumLength, std::optional<double> timeout) {
  if (maximumLength < 1) return {};
  try {
    return socket_->receive(maximumLength, timeout);
  } catch (const TLSError& error) {
    if (isEndOfStream(error)) return {};
    throw mapTLSError(std::current_exception(), "TLS receive");
  } catch (...) {
    throw mapTLSError(std::current_exception(), "TLS receive");
  }
}

void TLSClientConnection::write(const Data& data, std::optional<double> timeout) {
  if (data.empty()) return;
  try {
    socket_->send(data, timeout);
  } catch (...) {
    throw mapTLSError(std::current_exception(), "TLS send");
  }
}

std::string TLSClientConnection::localDescription() const {
  return describeSafely([&] { return socket_->localEndpoint(); });
}

std::string TLSClientConnection::remoteDescription() const {
  return describeSafely([&] { return socket_->remoteEndpoint(); });
}

std::shared_ptr<TCPListener> TCPListener::bind(const ListenAddress& address) {
  const std::string& host = address.host;
  std::exception_ptr last;
  for (auto family : familiesOf(host)) {
    std::shared_ptr<corvantis::TCPSocket> socket;
    try {
      socket = std::make_shared<corvantis::TCPSocket>(family);
    } catch (...) {
      last = std::current_exception();
      continue;
    }
    try {
      std::optional<IPAddress> bindAddress;
      // For a wildcard host bindAddress stays unset. An empty host matches no literal, so
      // familiesOf offers both families and IPv4 is tried first.
      const bool any = host.empty() || (family == IPAddress::Family::IPv4 && host == "0.0.0.0") ||
                       (family == IPAddress::Family::IPv6 && host == "::");
      if (!any) {
        bindAddress = IPAddress::fromString(host, family);
        if (!bindAddress) {
          // Prepared once for the two places that throw it. The outer handler stores it as the
          // last failure, and the next family still gets its turn.
          const auto unresolved = VpnObfsError::invalidArgument("unable to resolve listen address '" + host + "'");
          const auto name = corvantis::IPHost::make(host);
          if (!name) throw unresolved;
          try {
            for (const auto& candidate : name->resolve(corvantis::IPHost::ResolutionOptions{})) {
              // The address has to match the family the socket was created with, so the first
              // candidate of that family is taken. A failed lookup is swallowed and ends in the
              // same error as a lookup without a match.
              if (candidate.family() == family) {
                bindAddress = candidate;
                break;
              }
            }
          } catch (const corvantis::IPHost::ResolutionError&) {
          }
          if (!bindAddress) throw unresolved;
        }
      }
      socket->bind(portOf(address.port), bindAddress, true);
      socket->listen(128);
      return std::make_shared<TCPListener>(std::move(socket));
    } catch (...) {
      last = std::current_exception();
      socket->close();
    }
  }
  throw TCPClientConnection::mapSocketError(last, "listen");
}

std::shared_ptr<TCPListener> TCPListener::adopt(int descriptor) {
  try {
    return std::make_shared<TCPListener>(corvantis::TCPSocket::adoptListening(descriptor));
  } catch (...) {
    throw TCPClientConnection::mapSocketError(std::current_exception(), "listen");
  }
}

std::optional<std::int64_t> TCPClientConnection::peerUserID() const {
  // SO_PEERCRED answers only for Unix sockets; for loopback TCP the kernel's socket table
  // names the owner of the other end: its local address is our remote one and the reverse.
  const auto local = socket_->localEndpoint();
  const auto remote = socket_->remoteEndpoint();
  if (!local || !remote || local->address.family() != IPAddress::Family::IPv4 ||
      remote->address.family() != IPAddress::Family::IPv4)
    return std::nullopt;
  const auto column = [](const corvantis::SocketEndpoint& endpoint) {
    const auto bytes = endpoint.address.data();
    char text[16];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X:%04X", bytes[3], bytes[2], bytes[1], bytes[0],
                  static_cast<unsigned>(endpoint.port));
    return std::string(text);
  };
  const std::string peer = column(*remote);
  const std::string ours = column(*local);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Skips the column headings. If the table cannot be opened, the loop below does not run and the
  // result is none.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localColumn, remoteColumn, state, queues, timer, retransmits;
    std::int64_t uid = -1;
    if (!(fields >> slot >> localColumn >> remoteColumn >> state >> queues >> timer >> retransmits >> uid)) continue;
    // The peer's row holds our addresses swapped. Matching them unswapped would find our own end
    // and return our own user id.
    if (localColumn == peer && remoteColumn == ours && uid >= 0) return uid;
  }
  return std::nullopt;
}

NetworkEndpoint TCPListener::localEndpoint() const {
  const auto endpoint = socket_->localEndpoint();
  if (!endpoint) throw VpnObfsError::io("listener address unavailable");
  return NetworkEndpoint::make(endpoint->address.addressWithScope(), endpoint->port);
}

std::shared_ptr<TCPClientConnection> TCPListener::accept() {
  for (;;) {
    try {
      return std::make_shared<TCPClientConnection>(socket_->accept());
    } catch (const SocketError& error) {
      if (error.kind() == SocketError::Kind::systemCall) {
        // A client that reset before being taken concerns only that client.
        if (error.code() == ECONNABORTED || error.code() == EPROTO) continue;
        // Out of descriptors: sessions ending will free some.
        if (error.code() == EMFILE || error.code() == ENFILE) {
          // The waiting client stays queued, so retrying without a pause would fail again at once
          // and keep the processor busy.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
      }
      // A closed listener arrives here and leaves as "connection closed", which is how close()
      // ends a thread waiting in accept().
      throw mapped(error, "accept");
    } catch (...) {
      throw TCPClientConnection::mapSocketError(std::current_exception(), "accept");
    }
  }
}

}  // namespace obfuscation
