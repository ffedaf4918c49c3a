// The kernel's routing table (main table, read over rtnetlink on every call), route lookups,
// and route changes through the route tool "/sbin/route".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"
#include "CorvantisCore/IP/IPRoute.hpp"

namespace platform {
struct RouteEntry;
}

namespace corvantis {

// Whether an address can be reached now, and through which interface.
struct ReachableStatus {
  bool isReachable = false;
  std::string networkInterface;
  bool networkInterfaceActive = false;
  bool routingLoop = false;
  bool operator==(const ReachableStatus&) const = default;
};

class IPRoutingTable {
 public:
  IPRoutingTable() = delete;

  static std::vector<IPRoute> ipTable(IPAddress::Family forFamily, bool ignoreClonedRoutes);
  static std::vector<IPRoute> ipv4Table() { return ipTable(IPAddress::Family::IPv4, true); }
  static std::vector<IPRoute> ipv6Table() { return ipTable(IPAddress::Family::IPv6, true); }

  static std::vector<IPRoute> routes(const IPAddress& forAddress, bool ignoreClonedRoutes = true,
                                     bool ignoreInterfaceScoped = true);
  static std::optional<IPRoute> route(const IPAddress& forAddress, bool ignoreClonedRoutes = true,
                                      bool ignoreInterfaceScoped = true);
  static std::optional<IPRoute> route(const IPNetwork& forNetwork, bool ignoreClonedRoutes = true,
                                      bool ignoreInterfaceScoped = true);
  static std::optional<IPRoute> route(const IPAddress& forAddress, const IPAddress& fromAddress);
  static std::optional<IPRoute> defaultRoute(IPAddress::Family forFamily,
                                             const std::optional<std::string>& forInterface = std::nullopt);
  static bool isLinkLocal(const IPAddress& address);

  static std::optional<std::vector<std::string>> buildRouteCommandArguments(const std::string& action,
                                                                            const IPRoute& route);
  static bool addRoute(const IPRoute& route, bool asStatic);
  static bool removeRoute(const IPRoute& route);

  // One kernel route as this system sees it: Linux unreachable and prohibit routes are
  // rejected, blackhole routes black-holed, both with the family's loopback address as their
  // gateway; a route without a gateway gets the link gateway "link#<ifindex>". Nothing for a
  // route that cannot be shown, or a cloned one when those are ignored.
  static std::optional<IPRoute> routeFromKernel(const platform::RouteEntry& entry, bool ignoreClonedRoutes);

  // Tests put a table of their own in place of the kernel's; nullptr restores the kernel.
  using TableSource = std::function<std::vector<IPRoute>(IPAddress::Family, bool ignoreClonedRoutes)>;
  static void setTableSource(TableSource source);
};

ReachableStatus reachableStatus(const IPAddress& address,
                                const std::optional<std::string>& checkForLoopAgainstInterface = std::nullopt,
                                bool ignoreClonedRoutes = false);
bool isReachable(const IPAddress& address);

}  // namespace corvantis
