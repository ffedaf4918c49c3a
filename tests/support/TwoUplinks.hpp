// A namespace with two uplinks: up1 (192.0.2.2/24, default route metric 200, and the IPv6
// default route) and up2 (198.51.100.2/24, default route metric 100). Each uplink is a veth
// pair whose far end (up1p, up2p) stays in the same namespace.
#pragma once

#include <string>

#include "tests/support/NetnsHarness.hpp"

namespace platform::testing {

inline bool addTwoUplinks(const netns::Namespace& ns) {
  for (const auto& [name, address] : {std::pair{"up1", "192.0.2.2/24"}, std::pair{"up2", "198.51.100.2/24"}}) {
    std::string peer = std::string(name) + "p";
    if (ns.ip({"link", "add", name, "type", "veth", "peer", "name", peer}) != 0 ||
        ns.ip({"addr", "add", address, "dev", name}) != 0 || ns.ip({"link", "set", name, "up"}) != 0 ||
        ns.ip({"link", "set", peer, "up"}) != 0)
      return false;
  }
  return ns.ip({"-6", "addr", "add", "fd00:1::2/64", "dev", "up1", "nodad"}) == 0 &&
         ns.ip({"route", "add", "default", "via", "192.0.2.1", "dev", "up1", "metric", "200"}) == 0 &&
         ns.ip({"route", "add", "default", "via", "198.51.100.1", "dev", "up2", "metric", "100"}) == 0 &&
         ns.ip({"-6", "route", "add", "default", "via", "fd00:1::1", "dev", "up1", "metric", "50"}) == 0;
}

}  // namespace platform::testing
