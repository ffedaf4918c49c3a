// The connection an HTTP exchange reads and writes with time limits, whichever the scheme.
#pragma once

#include <memory>
#include <optional>

#include "obfuscation/core/RelayChannel.hpp"

namespace obfuscation {

class MeekLiteTimedChannel : public RelayChannel {
 public:
  using RelayChannel::read;
  using RelayChannel::write;
  // Empty at end of stream; absent timeout means no limit.
  virtual Data read(std::int64_t maximumLength, std::optional<double> timeout) = 0;
  virtual void write(const Data& data, std::optional<double> timeout) = 0;
};

// TCPClientConnection or TLSClientConnection behind the interface, their results and errors
// unchanged.
template <typename Connection>
class MeekLiteTimedConnection final : public MeekLiteTimedChannel {
 public:
  explicit MeekLiteTimedConnection(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  Data read(std::int64_t maximumLength) override { return connection_->read(maximumLength); }
  void write(const Data& data) override { connection_->write(data); }
  Data read(std::int64_t maximumLength, std::optional<double> timeout) override {
    return connection_->read(maximumLength, timeout);
  }
  void write(const Data& data, std::optional<double> timeout) override { connection_->write(data, timeout); }
  void close() override { connection_->close(); }
  std::string localDescription() const override { return connection_->localDescription(); }
  std::string remoteDescription() const override { return connection_->remoteDescription(); }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace obfuscation
