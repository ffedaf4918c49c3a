#include "platform/sysconfig/SystemNetworkState.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

namespace platform {
namespace {

using DefaultRoute = SystemNetworkState::DefaultRoute;

std::string addressText(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

// The main table's unicast default routes of one family, lowest metric first.
std::vector<DefaultRoute> defaultRoutes(int family) {
  std::vector<DefaultRoute> routes;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return routes;
  struct {
    nlmsghdr header;
    rtmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.rtm_family = static_cast<unsigned char>(family);
  if (send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    close(fd);
    return routes;
  }
  std::vector<char> buffer(32768);
  bool done = false;
  while (!done) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    done = SystemNetworkState::readDefaultRoutes(buffer.data(), static_cast<std::size_t>(n), family, routes);
  }
  close(fd);
  std::stable_sort(routes.begin(), routes.end(),
                   [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
  return routes;
}

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

std::string sockaddrText(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) return addressText(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  if (address->sa_family == AF_INET6)
    return addressText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return {};
}

struct InterfaceFacts {
  int index = 0;
  unsigned flags = 0;
  PropertyList::Array ipv4, ipv4Masks, ipv4Destinations;
  PropertyList::Array ipv6, ipv6Prefixes, ipv6Destinations;
};

// TUN and TAP devices are the program's own tunnels, not services of the system. Asked of the
// driver rather than sysfs, which shows the namespace of whoever mounted it.
bool isTunnelDriver(const std::string& name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_data = reinterpret_cast<char*>(&info);
  bool tunnel = ioctl(fd, SIOCETHTOOL, &request) == 0 && std::string_view(info.driver) == "tun";
  close(fd);
  return tunnel;
}

bool isSystemService(const std::string& name, unsigned flags) {
  if ((flags & IFF_LOOPBACK) != 0) return false;
  if (name.starts_with("utun") || name.starts_with("feth")) return false;
  return !isTunnelDriver(name);
}

}  // namespace

bool SystemNetworkState::readDefaultRoutes(const void* buffer, std::size_t size, int family,
                                           std::vector<DefaultRoute>& routes) {
  int remaining = static_cast<int>(size);
  for (auto* header = static_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return true;
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
    auto* message = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (message->rtm_dst_len != 0 || message->rtm_type != RTN_UNICAST) continue;
    std::uint32_t table = message->rtm_table;
    DefaultRoute route;
    route.family = family;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    const std::size_t addressSize = family == AF_INET6 ? 16 : 4;
    for (auto* attribute = RTM_RTA(message); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
      // A value shorter than its kind is passed over.
      const std::size_t size = RTA_PAYLOAD(attribute);
      switch (attribute->rta_type) {
        case RTA_TABLE:
          if (size >= sizeof table) std::memcpy(&table, RTA_DATA(attribute), sizeof table);
          break;
        case RTA_OIF:
          if (size >= sizeof route.interfaceIndex)
            std::memcpy(&route.interfaceIndex, RTA_DATA(attribute), sizeof route.interfaceIndex);
          break;
        case RTA_PRIORITY:
          if (size >= sizeof route.metric) std::memcpy(&route.metric, RTA_DATA(attribute), sizeof route.metric);
          break;
        case RTA_GATEWAY:
          if (size >= addressSize) route.gateway = addressText(family, RTA_DATA(attribute));
          break;
        default:
          break;
      }
    }
    if (table == RT_TABLE_MAIN && route.interfaceIndex != 0) routes.push_back(route);
  }
  return false;
}

PropertyList::Dictionary SystemNetworkState::resolverConfiguration(std::string_view text) {
  PropertyList::Array servers, domains;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word.starts_with('#') || word.starts_with(';')) continue;
    if (word == "nameserver") {
      std::string server;
      if (words >> server) servers.emplace_back(server);
    } else if (word == "search" || word == "domain") {
      // The last search or domain line wins, as the resolver reads them.
      domains.clear();
      std::string domain;
      while (words >> domain) {
        if (domain.starts_with('#') || domain.starts_with(';')) break;
        domains.emplace_back(domain);
      }
    }
  }
  PropertyList::Dictionary dns;
  if (!servers.empty()) dns["ServerAddresses"] = servers;
  if (!domains.empty()) dns["SearchDomains"] = domains;
  return dns;
}

PropertyList::Dictionary SystemNetworkState::currentKeys() {
  PropertyList::Dictionary keys;
  std::map<std::string, InterfaceFacts> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) continue;
      auto& facts = interfaces[entry->ifa_name];
      facts.flags = entry->ifa_flags;
      if (entry->ifa_addr == nullptr) continue;
      bool pointToPoint = (entry->ifa_flags & IFF_POINTOPOINT) != 0 && entry->ifa_dstaddr != nullptr;
      if (entry->ifa_addr->sa_family == AF_INET) {
        facts.ipv4.emplace_back(sockaddrText(entry->ifa_addr));
        facts.ipv4Masks.emplace_back(sockaddrText(entry->ifa_netmask));
        if (pointToPoint) facts.ipv4Destinations.emplace_back(sockaddrText(entry->ifa_dstaddr));
      } else if (entry->ifa_addr->sa_family == AF_INET6) {
        facts.ipv6.emplace_back(sockaddrText(entry->ifa_addr));
        facts.ipv6Prefixes.emplace_back(prefixLength(entry->ifa_netmask));
        if (pointToPoint) facts.ipv6Destinations.emplace_back(sockaddrText(entry->ifa_dstaddr));
      }
    }
    freeifaddrs(list);
  }
  std::map<int, std::string> names;
  PropertyList::Array allNames;
  for (auto& [name, facts] : interfaces) {
    facts.index = static_cast<int>(if_nametoindex(name.c_str()));
    names[facts.index] = name;
    allNames.emplace_back(name);
  }
  keys["State:/Network/Interface"] = PropertyList::Dictionary{{"Interfaces", allNames}};

  // Router of each interface: the gateway of its best default route.
  std::map<std::string, std::string> router4, router6;
  std::map<std::string, std::uint32_t> metric;
  std::optional<std::pair<std::string, std::string>> primary4, primary6;
  for (int family : {AF_INET, AF_INET6}) {
    for (const auto& route : defaultRoutes(family)) {
      auto found = names.find(route.interfaceIndex);
      if (found == names.end()) continue;
      const std::string& name = found->second;
      auto& routers = family == AF_INET ? router4 : router6;
      if (!routers.contains(name)) routers[name] = route.gateway;
      if (!isSystemService(name, interfaces[name].flags)) continue;
      if (!metric.contains(name)) metric[name] = route.metric;
      auto& primary = family == AF_INET ? primary4 : primary6;
      if (!primary) primary = std::make_pair(name, route.gateway);
    }
  }

  std::vector<std::pair<std::string, int>> order;
  for (const auto& [name, facts] : interfaces) {
    PropertyList::Dictionary link{{"Active", (facts.flags & IFF_RUNNING) != 0}};
    keys["State:/Network/Interface/" + name + "/Link"] = link;
    bool service = isSystemService(name, facts.flags);
    if (service) order.emplace_back(name, facts.index);
    for (bool v6 : {false, true}) {
      const auto& addresses = v6 ? facts.ipv6 : facts.ipv4;
      if (addresses.empty()) continue;
      PropertyList::Dictionary state{{"Addresses", addresses}};
      if (v6)
        state["PrefixLength"] = facts.ipv6Prefixes;
      else
        state["SubnetMasks"] = facts.ipv4Masks;
      const auto& destinations = v6 ? facts.ipv6Destinations : facts.ipv4Destinations;
      if (!destinations.empty()) state["DestAddresses"] = destinations;
      const auto& routers = v6 ? router6 : router4;
      if (auto r = routers.find(name); r != routers.end() && !r->second.empty()) state["Router"] = r->second;
      std::string family = v6 ? "/IPv6" : "/IPv4";
      keys["State:/Network/Interface/" + name + family] = state;
      if (service) {
        state["InterfaceName"] = name;
        keys["State:/Network/Service/" + name + family] = state;
      }
    }
  }

  // The system's service order: by default-route metric, then the rest in interface order.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    auto ma = metric.find(a.first), mb = metric.find(b.first);
    std::uint64_t ka = ma == metric.end() ? (1ULL << 32) + static_cast<unsigned>(a.second) : ma->second;
    std::uint64_t kb = mb == metric.end() ? (1ULL << 32) + static_cast<unsigned>(b.second) : mb->second;
    return ka < kb;
  });
  PropertyList::Array serviceOrder;
  for (const auto& entry : order) serviceOrder.emplace_back(entry.first);
  keys["Setup:/Network/Global/IPv4"] = PropertyList::Dictionary{{"ServiceOrder", serviceOrder}};

  for (bool v6 : {false, true}) {
    const auto& primary = v6 ? primary6 : primary4;
    if (!primary) continue;
    PropertyList::Dictionary global{{"PrimaryService", primary->first}, {"PrimaryInterface", primary->first}};
    if (!primary->second.empty()) global["Router"] = primary->second;
    keys[v6 ? "State:/Network/Global/IPv6" : "State:/Network/Global/IPv4"] = global;
  }

  std::ifstream resolver(resolverFile());
  if (resolver) {
    std::ostringstream text;
    text << resolver.rdbuf();
    keys["State:/Network/Global/DNS"] = resolverConfiguration(text.str());
  }
  return keys;
}

}  // namespace platform
