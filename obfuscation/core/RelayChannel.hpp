// The two interfaces through which the session daemon drives a transport.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CorvantisCore/Core/Data.hpp"
#include "obfuscation/core/Endpoints.hpp"
#include "obfuscation/core/TransportKind.hpp"
#include "obfuscation/core/TransportLog.hpp"

namespace obfuscation {

using corvantis::Data;

// Plain bytes both ways over one established connection. One thread may read while another
// writes; either may close.
class RelayChannel {
 public:
  virtual ~RelayChannel() = default;
  // At least one and at most maximumLength bytes; empty once the peer has ended the stream.
  virtual Data read(std::int64_t maximumLength) = 0;
  // All of data, after every earlier write.
  virtual void write(const Data& data) = 0;
  // Never fails; waiting and later reads and writes end or fail.
  virtual void close() = 0;
  virtual std::string localDescription() const = 0;
  virtual std::string remoteDescription() const = 0;
};

class TransportClient {
 public:
  virtual ~TransportClient() = default;
  virtual TransportKind kind() const = 0;
  virtual std::shared_ptr<RelayChannel> connect(const NetworkEndpoint& endpoint,
                                                const std::optional<TransportLog>& log) = 0;
  std::shared_ptr<RelayChannel> connect(const NetworkEndpoint& endpoint) { return connect(endpoint, std::nullopt); }
};

}  // namespace obfuscation
