#include "CorvantisCore/IP/IPRoutingTable.hpp"

#include <net/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "platform/net/Netlink.hpp"

namespace corvantis {

namespace {

std::mutex sourceMutex;
IPRoutingTable::TableSource& tableSource() {
  static IPRoutingTable::TableSource source;
  return source;
}

std::vector<IPRoute> kernelTable(IPAddress::Family family, bool ignoreClonedRoutes) {
  const int af = family == IPAddress::Family::IPv4 ? AF_INET : AF_INET6;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto entries = platform::dumpRoutes(af, !ignoreClonedRoutes)) {
      std::vector<IPRoute> routes;
      for (const auto& entry : *entries) {
        if (auto route = IPRoutingTable::routeFromKernel(entry, ignoreClonedRoutes)) routes.push_back(std::move(*route));
      }
      return routes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::uint32_t maskValue(const IPRoute& route) { return route.network().maskAsInt32().value_or(0); }

std::vector<IPRoute> candidates(const IPAddress& address, bool ignoreClonedRoutes, bool ignoreInterfaceScoped) {
  std::vector<IPRoute> result;
  for (auto& route : IPRoutingTable::ipTable(address.family(), ignoreClonedRoutes)) {
    if (ignoreInterfaceScoped && route.isInterfaceScoped) continue;
    if (route.network().networkContains(address)) result.push_back(std::move(route));
  }
  return result;
}

std::optional<IPRoute> longestMatch(const std::vector<IPRoute>& routes) {
  std::optional<IPRoute> best;
  for (const auto& route : routes) {
    if (!best || maskValue(route) > maskValue(*best)) best = route;
  }
  return best;
}

std::string interfaceNameOf(int index) {
  char name[IF_NAMESIZE + 1] = {};
  if (if_indextoname(static_cast<unsigned>(index), name) == nullptr) return "";
  return name;
}

}  // namespace

void IPRoutingTable::setTableSource(TableSource source) {
  std::lock_guard lock(sourceMutex);
  tableSource() = std::move(source);
}

std::vector<IPRoute> IPRoutingTable::ipTable(IPAddress::Family forFamily, bool ignoreClonedRoutes) {
  TableSource source;
  {
    std::lock_guard lock(sourceMutex);
    source = tableSource();
  }
  if (source) return source(forFamily, ignoreClonedRoutes);
  return kernelTable(forFamily, ignoreClonedRoutes);
}

std::optional<IPRoute> IPRoutingTable::routeFromKernel(const platform::RouteEntry& entry, bool ignoreClonedRoutes) {
  if (ignoreClonedRoutes && (entry.flags & RTM_F_CLONED)) return std::nullopt;
  const bool v4 = entry.family == AF_INET;
  if (!v4 && entry.family != AF_INET6) return std::nullopt;
  const auto family = v4 ? IPAddress::Family::IPv4 : IPAddress::Family::IPv6;
  const std::size_t size = v4 ? 4 : 16;
  if (entry.prefixLength > size * 8) return std::nullopt;
  std::vector<std::uint8_t> destination = entry.destination;
  if (destination.empty()) destination.assign(size, 0);
  auto address = IPAddress::fromBytes(destination, family);
  if (!address) return std::nullopt;
  std::optional<IPNetwork> network;
  if (v4) {
    auto mask = IPNetwork::ipv4CIDRToMask(entry.prefixLength);
    if (mask) network = IPNetwork::fromString(address->description(), *mask);
  } else {
    network = IPNetwork::fromString(address->description(), entry.prefixLength);
  }
  if (!network) return std::nullopt;

  std::optional<std::string> interface;
  if (entry.outputInterface != 0) interface = interfaceNameOf(entry.outputInterface);

  std::optional<IPAddress> interfaceAddress;
  if (!entry.preferredSource.empty()) {
    auto source = IPAddress::fromBytes(entry.preferredSource, family);
    if (source && source->family() == network->family()) interfaceAddress = source;
  }

  const bool rejected = entry.type == RTN_UNREACHABLE || entry.type == RTN_PROHIBIT;
  const bool blackholed = entry.type == RTN_BLACKHOLE;
  std::optional<IPAddress> gateway;
  if (!entry.gateway.empty()) {
    gateway = IPAddress::fromBytes(entry.gateway, family);
    if (!gateway) return std::nullopt;
    if (gateway->isLinkLocal() && entry.outputInterface > 0 && entry.outputInterface <= 0xFFFF) {
      gateway->setLinkLocalScope(static_cast<std::uint16_t>(entry.outputInterface));
    }
  } else if (rejected || blackholed) {
    // The route tool gives these the loopback address as their gateway; Linux keeps none.
    gateway = v4 ? IPAddress::fromString("127.0.0.1") : IPAddress::fromString("::1");
  }

  if (!gateway) {
    if (!interface) return std::nullopt;
    IPRoute route(*network, *interface, "link#" + std::to_string(entry.outputInterface));
    route.interfaceAddress = interfaceAddress;
    return route;
  }
  auto route = IPRoute::make(*network, *gateway, interface);
  if (!route) return std::nullopt;
  route->interfaceAddress = interfaceAddress;
  route->isBlackholed = blackholed;
  route->isRejected = rejected;
  return route;
}

std::vector<IPRoute> IPRoutingTable::routes(const IPAddress& forAddress, bool ignoreClonedRoutes,
                                            bool ignoreInterfaceScoped) {
  return candidates(forAddress, ignoreClonedRoutes, ignoreInterfaceScoped);
}

std::optional<IPRoute> IPRoutingTable::route(const IPAddress& forAddress, bool ignoreClonedRoutes,
                                             bool ignoreInterfaceScoped) {
  return longestMatch(candidates(forAddress, ignoreClonedRoutes, ignoreInterfaceScoped));
}

std::optional<IPRoute> IPRoutingTable::route(const IPNetwork& forNetwork, bool ignoreClonedRoutes,
                                             bool ignoreInterfaceScoped) {
  for (auto& route : candidates(forNetwork.ipAddress(), ignoreClonedRoutes, ignoreInterfaceScoped)) {
    if (route.network() == forNetwork) return route;
  }
  return std::nullopt;
}

std::optional<IPRoute> IPRoutingTable::route(const IPAddress& forAddress, const IPAddress& fromAddress) {
  auto sameAddress = [](const std::optional<IPAddress>& a, const IPAddress& b) {
    return a && a->family() == b.family() && a->description() == b.description();
  };
  std::optional<IPRoute> best;
  for (auto& route : ipTable(forAddress.family(), false)) {
    if (route.isInterfaceScoped && route.interfaceAddress && !sameAddress(route.interfaceAddress, fromAddress)) continue;
    if (!route.network().networkContains(forAddress)) continue;
    if (!best || maskValue(route) > maskValue(*best)) {
      best = std::move(route);
    } else if (maskValue(route) == maskValue(*best) && sameAddress(route.interfaceAddress, fromAddress) &&
               !sameAddress(best->interfaceAddress, fromAddress)) {
      best = std::move(route);
    }
  }
  return best;
}

std::optional<IPRoute> IPRoutingTable::defaultRoute(IPAddress::Family forFamily,
                                                    const std::optional<std::string>& forInterface) {
  auto zero = IPAddress::fromString(forFamily == IPAddress::Family::IPv4 ? "0.0.0.0" : "::");
  if (!zero) return std::nullopt;
  for (auto& route : candidates(*zero, true, !forInterface.has_value())) {
    if (!route.network().isDefault()) continue;
    if (forInterface ? route.interface() == forInterface : !route.isInterfaceScoped) return route;
  }
  return std::nullopt;
}

bool IPRoutingTable::isLinkLocal(const IPAddress& address) {
  for (const auto& route : candidates(address, true, true)) {
    if (route.linkLocalGateway()) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> IPRoutingTable::buildRouteCommandArguments(const std::string& action,
                                                                                   const IPRoute& route) {
  const IPNetwork& network = route.network();
  const bool v6 = network.family() == IPAddress::Family::IPv6;
  const std::string n = network.ipAddress().description();
  const std::string p = std::to_string(network.prefix().value_or(128));
  const std::string m = v6 ? "" : network.mask().value_or("255.255.255.255");
  const auto& interface = route.interface();
  const bool ifpAllowed = !route.isInterfaceScoped && interface.has_value();
  auto addressText = [v6](const IPAddress& address) { return v6 ? address.addressWithScope() : address.description(); };

  std::vector<std::string> arguments;
  if (v6 && route.linkLocalGateway() && interface) {
    arguments = {action, "-inet6", n, "-prefixlen", p, "-interface", *interface};
  } else if (v6 && route.gateway()) {
    arguments = {action, "-inet6", n};
    if (ifpAllowed) arguments.insert(arguments.end(), {"-ifp", *interface});
    arguments.insert(arguments.end(), {addressText(*route.gateway()), "-prefixlen", p});
  } else if (!v6 && route.linkLocalGateway() && interface) {
    arguments = {action, n, "-netmask", m, "-interface", *interface};
  } else if (!v6 && route.gateway()) {
    arguments = {action, n};
    if (ifpAllowed) arguments.insert(arguments.end(), {"-ifp", *interface});
    arguments.insert(arguments.end(), {addressText(*route.gateway()), "-netmask", m});
  } else {
    return std::nullopt;
  }
  if (route.isInterfaceScoped && interface) arguments.insert(arguments.end(), {"-ifscope", *interface});
  if (route.interfaceAddress) arguments.insert(arguments.end(), {"-ifa", addressText(*route.interfaceAddress)});
  if (route.isRejected) arguments.push_back("-reject");
  return arguments;
}

bool IPRoutingTable::addRoute(const IPRoute& route, bool asStatic) {
  auto arguments = buildRouteCommandArguments("add", route);
  if (!arguments) return false;
  if (!asStatic) arguments->push_back("-nostatic");
  return Platform::runProcess("/sbin/route", *arguments, std::nullopt, std::nullopt, std::nullopt, true).status == 0;
}

bool IPRoutingTable::removeRoute(const IPRoute& route) {
  auto arguments = buildRouteCommandArguments("delete", route);
  if (!arguments) return false;
  return Platform::runProcess("/sbin/route", *arguments, std::nullopt, std::nullopt, std::nullopt, true).status == 0;
}

ReachableStatus reachableStatus(const IPAddress& address, const std::optional<std::string>& checkForLoopAgainstInterface,
                                bool ignoreClonedRoutes) {
  std::optional<IPRoute> best;
  for (const auto& route : IPRoutingTable::ipTable(address.family(), ignoreClonedRoutes)) {
    if (route.isInterfaceScoped || !route.network().networkContains(address)) continue;
    if (!best || maskValue(route) > maskValue(*best)) best = route;
  }
  ReachableStatus status;
  if (!best) return status;
  status.networkInterface = best->interface().value_or("");
  if (!NetworkInterface::isActive(status.networkInterface)) return status;
  if (best->isBlackholed || best->isRejected) return status;
  status.networkInterfaceActive = true;
  if (checkForLoopAgainstInterface && best->interface() && *checkForLoopAgainstInterface == *best->interface()) {
    return status;
  }
  status.isReachable = true;
  return status;
}

bool isReachable(const IPAddress& address) { return reachableStatus(address, std::nullopt, false).isReachable; }

}  // namespace corvantis
