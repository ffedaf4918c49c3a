#include "platform/openvpn/BSDNetworkCommands.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace platform {

namespace {

std::optional<std::string> get(const ScriptEnvironment& environment, const std::string& name) {
  auto it = environment.find(name);
  if (it == environment.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> networkOf(const std::string& address, const std::string& mask) {
  in_addr a{}, m{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1 || inet_pton(AF_INET, mask.c_str(), &m) != 1) return std::nullopt;
  in_addr n{};
  n.s_addr = a.s_addr & m.s_addr;
  char text[INET_ADDRSTRLEN];
  return std::string(inet_ntop(AF_INET, &n, text, sizeof text));
}

bool isSubnetTun(const ScriptEnvironment& environment) {
  // openvpn names the peer for point-to-point topologies and the mask for subnet topology.
  return !get(environment, "ifconfig_remote") && get(environment, "ifconfig_netmask");
}

bool isTap(const ScriptEnvironment& environment) { return get(environment, "dev_type").value_or("tun") == "tap"; }

}  // namespace

std::vector<CommandWords> interfaceCommands(const ScriptEnvironment& environment) {
  std::vector<CommandWords> commands;
  auto dev = get(environment, "dev");
  if (!dev) return commands;
  std::string mtu = get(environment, "tun_mtu").value_or("1500");
  auto local = get(environment, "ifconfig_local");
  if (local) {
    if (isTap(environment)) {
      auto mask = get(environment, "ifconfig_netmask").value_or("255.255.255.0");
      commands.push_back({"/sbin/ifconfig", *dev, *local, "netmask", mask, "mtu", mtu, "up"});
    } else if (auto remote = get(environment, "ifconfig_remote")) {
      commands.push_back({"/sbin/ifconfig", *dev, *local, *remote, "mtu", mtu, "netmask", "255.255.255.255", "up"});
    } else if (auto mask = get(environment, "ifconfig_netmask")) {
      commands.push_back({"/sbin/ifconfig", *dev, *local, *local, "netmask", *mask, "mtu", mtu, "up"});
    }
  }
  if (auto local6 = get(environment, "ifconfig_ipv6_local")) {
    std::string bits = get(environment, "ifconfig_ipv6_netbits").value_or("64");
    commands.push_back({"/sbin/ifconfig", *dev, "inet6", *local6 + "/" + bits, "mtu", mtu, "up"});
  }
  auto routes = interfaceRouteCommands(environment, true);
  commands.insert(commands.end(), routes.begin(), routes.end());
  return commands;
}

std::vector<CommandWords> interfaceRouteCommands(const ScriptEnvironment& environment, bool add) {
  // A tun device in subnet topology reaches its subnet through a route to its own address.
  std::vector<CommandWords> commands;
  auto local = get(environment, "ifconfig_local");
  auto mask = get(environment, "ifconfig_netmask");
  if (!local || !mask || isTap(environment) || !isSubnetTun(environment)) return commands;
  if (auto network = networkOf(*local, *mask)) {
    commands.push_back({"/sbin/route", add ? "add" : "delete", "-net", *network, *local, *mask});
  }
  return commands;
}

std::vector<CommandWords> routeCommands(const ScriptEnvironment& environment, bool add) {
  std::vector<CommandWords> commands;
  const std::string verb = add ? "add" : "delete";
  auto dev = get(environment, "dev");
  for (int i = 1;; ++i) {
    auto network = get(environment, "route_network_" + std::to_string(i));
    if (!network) break;
    auto mask = get(environment, "route_netmask_" + std::to_string(i)).value_or("255.255.255.255");
    auto gateway = get(environment, "route_gateway_" + std::to_string(i));
    if (!gateway) gateway = get(environment, "route_vpn_gateway");
    if (!gateway) continue;
    commands.push_back({"/sbin/route", verb, "-net", *network, *gateway, mask});
  }
  for (int i = 1;; ++i) {
    auto network = get(environment, "route_ipv6_network_" + std::to_string(i));
    if (!network) break;
    auto gateway = get(environment, "route_ipv6_gateway_" + std::to_string(i));
    if (gateway && *gateway != "::") {
      commands.push_back({"/sbin/route", verb, "-inet6", *network, *gateway});
    } else if (dev) {
      commands.push_back({"/sbin/route", verb, "-inet6", *network, "-iface", *dev});
    }
  }
  if (!add) std::reverse(commands.begin(), commands.end());
  return commands;
}

}  // namespace platform
