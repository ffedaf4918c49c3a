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

void RedirectGateway::add(const std::vector<std::string>& optionWords) {
  if (optionWords.empty() || optionWords[0] != "redirect-gateway") return;
  bool v4 = true;
  for (std::size_t i = 1; i < optionWords.size(); ++i) {
    if (optionWords[i] == "ipv6") ipv6 = true;
    if (optionWords[i] == "!ipv4") v4 = false;
    if (optionWords[i] == "local") local = true;
  }
  ipv4 = ipv4 || v4;
}

std::vector<CommandWords> redirectGatewayCommands(const ScriptEnvironment& environment, const RedirectGateway& redirect,
                                                  std::string& note) {
  std::vector<CommandWords> commands;
  if (redirect.ipv4) {
    auto vpnGateway = get(environment, "route_vpn_gateway");
    auto netGateway = get(environment, "route_net_gateway");
    auto server = get(environment, "trusted_ip");
    // A server reached over IPv6 needs no IPv4 route of its own.
    bool hostRoute = !redirect.local && !get(environment, "trusted_ip6");
    if (!vpnGateway) {
      note = "NOTE: unable to redirect IPv4 default gateway -- VPN gateway parameter (--route-gateway or --ifconfig) is missing";
    } else if (hostRoute && (!netGateway || !server)) {
      note = "NOTE: unable to redirect IPv4 default gateway -- Cannot read current default gateway from system";
    } else {
      if (hostRoute) commands.push_back({"/sbin/route", "add", "-net", *server, *netGateway, "255.255.255.255"});
      commands.push_back({"/sbin/route", "add", "-net", "0.0.0.0", *vpnGateway, "128.0.0.0"});
      commands.push_back({"/sbin/route", "add", "-net", "128.0.0.0", *vpnGateway, "128.0.0.0"});
    }
  }
  if (redirect.ipv6 && get(environment, "trusted_ip6")) {
    // Without a route of its own to the server the tunnel would carry its own packets.
    note += std::string(note.empty() ? "" : "; ") +
            "NOTE: IPv6 default route not redirected: the server is reached over IPv6";
  } else if (redirect.ipv6) {
    if (auto dev = get(environment, "dev")) {
      for (const char* half : {"::/1", "8000::/1"}) commands.push_back({"/sbin/route", "add", "-inet6", half, "-iface", *dev});
    }
  }
  return commands;
}

}  // namespace platform
