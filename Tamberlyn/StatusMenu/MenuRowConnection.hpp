// What a connection row reads of its connection: the connection base class's state, names,
// tunnel networks, traffic texts and traffic samples. The connection class implements it (or a
// small adapter does), so that rows can be built and tested without a running connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvantisCore/IP/IPNetwork.hpp"

namespace tamberlyn {

class MenuRowConnection {
 public:
  // The connection states with their values 0 to 4.
  enum class State { connected = 0, connecting = 1, disconnected = 2, disconnecting = 3, authenticating = 4 };
  struct StateWithReason {
    State state = State::disconnected;
    std::string reason;
  };

  virtual ~MenuRowConnection() = default;

  // The configuration's display name; none when the configuration has none.
  virtual std::optional<std::string> displayName() const = 0;
  virtual StateWithReason stateWithReason() const = 0;
  // The tunnel networks.
  virtual std::optional<corvantis::IPNetwork> ipv4Address() const = 0;
  virtual std::optional<corvantis::IPNetwork> ipv6Address() const = 0;
  // Empty while not connected.
  virtual std::string connectedTimeShortDescription() const = 0;
  // Incoming and outgoing, as byte-count texts.
  virtual std::pair<std::string, std::string> trafficRateStrings() const = 0;
  virtual std::pair<std::string, std::string> menuTrafficTotalStrings() const = 0;
  // Bytes per second, oldest first.
  virtual std::vector<std::uint64_t> trafficInRates() const = 0;
  virtual std::vector<std::uint64_t> trafficOutRates() const = 0;
};

// The raw text of a state ("Connected", ...), which is also its localisation key.
const char* stateRawText(MenuRowConnection::State state);

}  // namespace tamberlyn
