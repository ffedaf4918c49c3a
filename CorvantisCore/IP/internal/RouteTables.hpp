// The kernel's route tables as /proc/net/route and /proc/net/ipv6_route print them, read for
// the interface of the default route.
#pragma once

#include <istream>
#include <optional>
#include <string>

namespace corvantis::internal {

// The interface of the up IPv4 default route with the lowest metric (the first line is the
// table's header).
std::optional<std::string> defaultIPv4RouteInterface(std::istream& table);
// The interface of the first up IPv6 default route that is not a reject route nor on "lo".
std::optional<std::string> defaultIPv6RouteInterface(std::istream& table);

}  // namespace corvantis::internal
