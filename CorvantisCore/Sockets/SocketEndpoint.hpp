// An IP address and a port (host order).
#pragma once

#include <cstdint>
#include <string>

#include "CorvantisCore/IP/IPAddress.hpp"

namespace corvantis {

struct SocketEndpoint {
  IPAddress address;
  std::uint16_t port = 0;

  // "10.0.0.1:80", "[fe80::1%en0]:80".
  std::string description() const;
  bool operator==(const SocketEndpoint& other) const { return address == other.address && port == other.port; }
};

}  // namespace corvantis
