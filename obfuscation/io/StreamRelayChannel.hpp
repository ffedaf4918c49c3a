// The relay channel of a transport that reads and writes one connection through its own reader
// and writer, which hold the framing and keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "obfuscation/core/RelayChannel.hpp"
#include "obfuscation/io/Connections.hpp"

namespace obfuscation {

template <class Reader, class Writer>
class StreamRelayChannel : public RelayChannel {
 public:
  StreamRelayChannel(std::shared_ptr<TCPClientConnection> connection, std::shared_ptr<Reader> reader,
                     std::shared_ptr<Writer> writer)
      : connection_(std::move(connection)), reader_(std::move(reader)), writer_(std::move(writer)) {}

  Data read(std::int64_t maximumLength) override { return reader_->read(maximumLength); }
  void write(const Data& data) override { writer_->write(data); }
  // Closing the connection ends a read or write waiting on it in another thread.
  void close() override { connection_->close(); }
  std::string localDescription() const override { return connection_->localDescription(); }
  std::string remoteDescription() const override { return connection_->remoteDescription(); }

 private:
  std::shared_ptr<TCPClientConnection> connection_;
  std::shared_ptr<Reader> reader_;
  std::shared_ptr<Writer> writer_;
};

}  // namespace obfuscation
