// What a byte transport offers so that a TLS session can run over it. Failures are thrown as
// SocketError; an empty receive means the peer has closed the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCore/Sockets/TCPSocket.hpp"

namespace corvantis::crypto {

class TLSSocketStreamTransport {
 public:
  virtual ~TLSSocketStreamTransport() = default;

  virtual bool closed() const = 0;
  // The number of bytes taken; the TLS session sends the rest again until all are gone.
  virtual std::int64_t send(const Data& data, std::optional<double> timeout) = 0;
  // At most maximumLength bytes; empty when the peer has closed.
  virtual Data receive(std::int64_t maximumLength, std::optional<double> timeout) = 0;
  virtual void close() = 0;
};

// A core TCP socket as a transport: each requirement is the socket's own operation.
class TCPSocketStreamTransport final : public TLSSocketStreamTransport {
 public:
  explicit TCPSocketStreamTransport(std::shared_ptr<TCPSocket> socket) : socket_(std::move(socket)) {}

  bool closed() const override { return socket_->closed(); }
  std::int64_t send(const Data& data, std::optional<double> timeout) override { return socket_->send(data, timeout); }
  Data receive(std::int64_t maximumLength, std::optional<double> timeout) override {
    return socket_->receive(maximumLength, timeout);
  }
  void close() override { socket_->close(); }

  const std::shared_ptr<TCPSocket>& socket() const { return socket_; }

 private:
  std::shared_ptr<TCPSocket> socket_;
};

}  // namespace corvantis::crypto
