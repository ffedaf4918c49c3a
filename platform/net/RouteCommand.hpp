// The BSD route(8) command lines this system builds, carried out over rtnetlink:
//
//   add|delete N -netmask M -interface I
//   add|delete N [-ifp I] G -netmask M
//   add|delete -inet6 N -prefixlen P -interface I
//   add|delete -inet6 N [-ifp I] G -prefixlen P
//   ... then [-ifscope I] [-ifa A] [-reject], and for add [-nostatic]
//   add|delete -net N G M
//   add|delete -inet6 N/P G
//   add|delete -inet6 N/P -iface I
//
// In the last three (OpenVPN's), a gateway that is an address of a local device means a route
// on the link of that device, as on BSD; Linux wants that said as a device without a gateway.
// Anything else is refused. A reject route becomes an unreachable route (the gateway, usually
// the loopback address, is dropped: Linux keeps none for it). Linux has no interface-scoped
// routes; -ifscope names the route's interface.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/net/Netlink.hpp"

namespace platform {

struct RouteCommand {
  bool add = true;
  RouteChange change;
  bool onLinkWhenGatewayIsLocal = false;
};

// The command, or the text saying why the arguments are refused.
std::variant<RouteCommand, std::string> parseRouteArguments(const std::vector<std::string>& arguments);

// Whether the main table already holds exactly the route these "add" arguments would add.
bool routeIsPresent(const std::vector<std::string>& addArguments);

// Runs the route tool: 0 on success, 64 for refused arguments, 1 when the kernel refuses;
// messages go to the two streams given.
int runRouteTool(const std::vector<std::string>& arguments, std::string& output, std::string& error);

}  // namespace platform
