// The server side of the local SOCKS5 proxy: no-auth method, CONNECT only, one reply.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "obfuscation/core/Endpoints.hpp"
#include "obfuscation/io/Connections.hpp"

namespace obfuscation {

enum class SocksFailureCode : std::uint8_t {
  generalFailure = 0x01,
  networkUnreachable = 0x03,
  hostUnreachable = 0x04,
  connectionRefused = 0x05,
  ttlExpired = 0x06,
  commandNotSupported = 0x07,
  addressNotSupported = 0x08,
};

constexpr std::uint8_t rawValue(SocksFailureCode code) { return static_cast<std::uint8_t>(code); }
std::optional<SocksFailureCode> socksFailureCodeFromRawValue(std::uint8_t raw);
// Chosen from the error's description, as the log shows it.
SocksFailureCode socksFailureCode(const std::exception_ptr& error);

struct SocksConnection {
  ConnectRequest request;
  std::shared_ptr<TCPClientConnection> channel;
};

namespace SocksServer {

// Reads the greeting and the CONNECT request, answering the method choice. Throws
// VpnObfsError; never closes the connection.
SocksConnection handshake(const std::shared_ptr<TCPClientConnection>& connection);
void sendReply(std::uint8_t reply, TCPClientConnection& connection);
void sendSuccessReply(const SocksConnection& connection);
void sendFailureReply(SocksFailureCode code, const SocksConnection& connection);

// The handshake over any byte source: read(n) gives at most n bytes, empty at end of stream.
ConnectRequest negotiate(const std::function<Data(std::int64_t)>& read, const std::function<void(const Data&)>& write);

}  // namespace SocksServer
}  // namespace obfuscation
