// The byte-stream layer under the transports: outgoing TCP and TLS connections and the local
// listener. Every socket or TLS failure leaves here as a VpnObfsError with a fixed text.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CorvantisCore/Sockets/TCPSocket.hpp"
#include "CorvantisCrypto/TLS/TLSTCPSocket.hpp"
#include "obfuscation/core/Endpoints.hpp"
#include "obfuscation/core/RelayChannel.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {

class TCPClientConnection final : public RelayChannel {
 public:
  explicit TCPClientConnection(std::shared_ptr<corvantis::TCPSocket> socket) : socket_(std::move(socket)) {}

  // IPv4 then IPv6 for a name, the literal's own family otherwise; no time limit.
  static std::shared_ptr<TCPClientConnection> connect(const NetworkEndpoint& endpoint);
  // operation names what failed: "connect", "receive", "send", "listen" or "accept".
  static VpnObfsError mapSocketError(const std::exception_ptr& error, std::string_view operation);

  // Empty at end of stream.
  Data read(std::int64_t maximumLength, std::optional<double> timeout);
  Data read(std::int64_t maximumLength) override { return read(maximumLength, std::nullopt); }
  // Takes no byte past count; each receive gets the whole limit.
  Data readExactly(std::int64_t count, std::optional<double> timeout = std::nullopt);
  void write(const Data& data, std::optional<double> timeout);
  void write(const Data& data) override { write(data, std::nullopt); }
  void close() override { socket_->close(); }
  std::string localDescription() const override;
  std::string remoteDescription() const override;
  // The user id of the local process at the other end (SO_PEERCRED); none when unknown.
  std::optional<std::int64_t> peerUserID() const;

 private:
  std::shared_ptr<corvantis::TCPSocket> socket_;
};

class TLSClientConnection final : public RelayChannel {
 public:
  explicit TLSClientConnection(std::shared_ptr<corvantis::crypto::TLSTCPSocket> socket) : socket_(std::move(socket)) {}

  // The server must hold a chain the system trusts for serverName.
  static std::shared_ptr<TLSClientConnection> connect(const NetworkEndpoint& endpoint, const std::string& serverName);
  // operation is "TLS connect", "TLS receive" or "TLS send".
  static VpnObfsError mapTLSError(const std::exception_ptr& error, std::string_view operation);

  // Empty once the session is closed, with or without close_notify.
  Data read(std::int64_t maximumLength, std::optional<double> timeout);
  Data read(std::int64_t maximumLength) override { return read(maximumLength, std::nullopt); }
  void write(const Data& data, std::optional<double> timeout);
  void write(const Data& data) override { write(data, std::nullopt); }
  void close() override { socket_->close(); }
  std::string localDescription() const override;
  std::string remoteDescription() const override;

 private:
  std::shared_ptr<corvantis::crypto::TLSTCPSocket> socket_;
};

class TCPListener {
 public:
  explicit TCPListener(std::shared_ptr<corvantis::TCPSocket> socket) : socket_(std::move(socket)) {}

  // Creates, binds (address reuse on) and listens.
  static std::shared_ptr<TCPListener> bind(const ListenAddress& address);
  // Takes over a descriptor that is already bound and listening.
  static std::shared_ptr<TCPListener> adopt(int descriptor);
  // The bound address, with the port the system chose for port 0.
  NetworkEndpoint localEndpoint() const;
  // Waits without limit. A client that gave up before being taken and a full descriptor table
  // do not end accepting; only a closed listener or another failure does.
  std::shared_ptr<TCPClientConnection> accept();
  void close() { socket_->close(); }

 private:
  std::shared_ptr<corvantis::TCPSocket> socket_;
};

}  // namespace obfuscation
