#include "platform/net/RouteCommand.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace platform {

namespace {

std::optional<std::vector<std::uint8_t>> parseAddress(int family, const std::string& text) {
  std::uint8_t bytes[16];
  std::string plain = text;
  if (family == AF_INET6) {
    // A scope ("fe80::1%utun3") names an interface; the route's interface carries it here.
    if (auto percent = plain.find('%'); percent != std::string::npos) plain.resize(percent);
  }
  if (inet_pton(family, plain.c_str(), bytes) != 1) return std::nullopt;
  return std::vector<std::uint8_t>(bytes, bytes + (family == AF_INET ? 4 : 16));
}

std::optional<unsigned> prefixOfMask(const std::vector<std::uint8_t>& mask) {
  unsigned prefix = 0;
  bool ended = false;
  for (std::uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool set = (byte >> bit) & 1;
      if (set && ended) return std::nullopt;
      if (set) ++prefix;
      else ended = true;
    }
  }
  return prefix;
}

std::optional<unsigned> parseNumber(const std::string& text, unsigned max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

bool isInterfaceName(const std::string& text) {
  if (text.empty() || text.size() >= IFNAMSIZ || text[0] == '-') return false;
  for (char c : text) {
    if (c == '/' || c == ' ' || c == '\0' || c == '%' || c == ':') return false;
  }
  return true;
}

// Clears host bits, as route(8) does for a network destination.
void applyPrefix(std::vector<std::uint8_t>& address, unsigned prefix) {
  for (std::size_t i = 0; i < address.size(); ++i) {
    const unsigned first = static_cast<unsigned>(i) * 8;
    if (first >= prefix) address[i] = 0;
    else if (prefix - first < 8) address[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - first)));
  }
}

std::string join(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// "-net N G M" and "-inet6 N/P G" or "-inet6 N/P -iface I": the words after the action.
std::optional<std::string> parsePositionalForm(const std::vector<std::string>& words, RouteCommand& command,
                                               const std::string& refused) {
  RouteChange& change = command.change;
  std::vector<std::uint8_t> network;
  if (words[0] == "-net") {
    if (words.size() != 4) return refused;
    change.family = AF_INET;
    for (std::size_t k = 1; k < 4; ++k) {
      if (words[k].starts_with("-")) return refused;
    }
    auto destination = parseAddress(AF_INET, words[1]);
    if (!destination) return "bad network address: " + words[1];
    network = *destination;
    auto gateway = parseAddress(AF_INET, words[2]);
    if (!gateway) return "bad gateway address: " + words[2];
    change.gateway = *gateway;
    auto mask = parseAddress(AF_INET, words[3]);
    auto prefix = mask ? prefixOfMask(*mask) : std::nullopt;
    if (!prefix) return "bad netmask: " + words[3];
    change.prefixLength = *prefix;
  } else {
    change.family = AF_INET6;
    if (words.size() != 3 && words.size() != 4) return refused;
    const std::string& text = words[1];
    const auto slash = text.find('/');
    if (slash == std::string::npos) return refused;
    std::uint8_t bytes[16];
    const std::string address = text.substr(0, slash);
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return "bad network address: " + text;
    auto prefix = parseNumber(text.substr(slash + 1), 128);
    if (!prefix) return "bad prefix length: " + text;
    network.assign(bytes, bytes + 16);
    change.prefixLength = *prefix;
    if (words.size() == 4) {
      if (words[2] != "-iface") return refused;
      if (!isInterfaceName(words[3])) return "bad interface name: " + words[3];
      change.interface = words[3];
    } else {
      const std::string& gatewayText = words[2];
      if (gatewayText.starts_with("-")) return refused;
      auto gateway = parseAddress(AF_INET6, gatewayText);
      if (!gateway) return "bad gateway address: " + gatewayText;
      if (auto percent = gatewayText.find('%'); percent != std::string::npos) {
        // A scoped (link-local) gateway is reached through the interface it names.
        const std::string scope = gatewayText.substr(percent + 1);
        if (!isInterfaceName(scope)) return "bad interface name: " + scope;
        change.interface = scope;
      }
      change.gateway = *gateway;
    }
  }
  applyPrefix(network, change.prefixLength);
  change.destination = network;
  command.onLinkWhenGatewayIsLocal = !change.gateway.empty();
  return std::nullopt;
}

}  // namespace

std::variant<RouteCommand, std::string> parseRouteArguments(const std::vector<std::string>& arguments) {
  const std::string refused = "unsupported arguments: " + join(arguments);
  if (arguments.size() >= 3 && (arguments[0] == "add" || arguments[0] == "delete") &&
      (arguments[1] == "-net" || (arguments[1] == "-inet6" && arguments[2].find('/') != std::string::npos))) {
    RouteCommand command;
    command.add = arguments[0] == "add";
    if (auto problem = parsePositionalForm({arguments.begin() + 1, arguments.end()}, command, refused)) return *problem;
    return command;
  }
  std::size_t i = 0;
  auto next = [&]() -> const std::string* { return i < arguments.size() ? &arguments[i++] : nullptr; };
  auto peek = [&]() -> const std::string* { return i < arguments.size() ? &arguments[i] : nullptr; };

  RouteCommand command;
  const std::string* action = next();
  if (!action || (*action != "add" && *action != "delete")) return refused;
  command.add = *action == "add";
  RouteChange& change = command.change;
  change.family = AF_INET;
  if (peek() && *peek() == "-inet6") {
    change.family = AF_INET6;
    ++i;
  }
  const std::string* networkText = next();
  if (!networkText || networkText->starts_with("-")) return refused;
  auto network = parseAddress(change.family, *networkText);
  if (!network) return "bad network address: " + *networkText;

  auto readPrefix = [&]() -> std::optional<std::string> {
    const std::string* keyword = next();
    const std::string* value = next();
    if (change.family == AF_INET) {
      if (!keyword || *keyword != "-netmask" || !value) return refused;
      auto mask = parseAddress(AF_INET, *value);
      auto prefix = mask ? prefixOfMask(*mask) : std::nullopt;
      if (!prefix) return "bad netmask: " + *value;
      change.prefixLength = *prefix;
    } else {
      if (!keyword || *keyword != "-prefixlen" || !value) return refused;
      auto prefix = parseNumber(*value, 128);
      if (!prefix) return "bad prefix length: " + *value;
      change.prefixLength = *prefix;
    }
    return std::nullopt;
  };

  const bool interfaceForm = [&] {
    // The interface form has the mask right after the network.
    const std::string* p = peek();
    return p && (*p == "-netmask" || *p == "-prefixlen");
  }();
  if (interfaceForm) {
    if (auto problem = readPrefix()) return *problem;
    const std::string* keyword = next();
    const std::string* name = next();
    if (!keyword || *keyword != "-interface" || !name) return refused;
    if (!isInterfaceName(*name)) return "bad interface name: " + *name;
    change.interface = *name;
  } else {
    if (peek() && *peek() == "-ifp") {
      ++i;
      const std::string* name = next();
      if (!name || !isInterfaceName(*name)) return refused;
      change.interface = *name;
    }
    const std::string* gatewayText = next();
    if (!gatewayText || gatewayText->starts_with("-")) return refused;
    auto gateway = parseAddress(change.family, *gatewayText);
    if (!gateway) return "bad gateway address: " + *gatewayText;
    change.gateway = *gateway;
    if (auto problem = readPrefix()) return *problem;
  }

  if (peek() && *peek() == "-ifscope") {
    ++i;
    const std::string* name = next();
    if (!name || !isInterfaceName(*name)) return refused;
    if (!change.interface.empty() && change.interface != *name) return "conflicting interfaces: " + change.interface + ", " + *name;
    change.interface = *name;
  }
  if (peek() && *peek() == "-ifa") {
    ++i;
    const std::string* addressText = next();
    if (!addressText) return refused;
    auto address = parseAddress(change.family, *addressText);
    if (!address) return "bad interface address: " + *addressText;
    change.preferredSource = *address;
  }
  if (peek() && *peek() == "-reject") {
    ++i;
    change.reject = true;
  }
  if (command.add && peek() && *peek() == "-nostatic") {
    ++i;
    change.isStatic = false;
  }
  if (i != arguments.size()) return refused;

  applyPrefix(*network, change.prefixLength);
  change.destination = *network;
  if (change.reject) {
    // Linux keeps no gateway or device on an unreachable route.
    change.gateway.clear();
    change.interface.clear();
  }
  return command;
}

namespace {

// Addresses as netlink gives them: an absent one is the all-zero address of the family.
bool sameAddress(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  auto zero = [](const std::vector<std::uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](std::uint8_t x) { return x == 0; });
  };
  if (a.empty() || b.empty()) return zero(a) && zero(b);
  return a == b;
}

// A gateway that is an address of ours means the link of its device; what is wrong otherwise.
std::optional<std::string> resolveOnLink(RouteCommand& command) {
  if (!command.onLinkWhenGatewayIsLocal) return std::nullopt;
  if (auto device = linkWithLocalAddress(command.change.family, command.change.gateway)) {
    if (!command.change.interface.empty() && command.change.interface != *device)
      return "gateway is an address of " + *device + ", not of " + command.change.interface;
    command.change.gateway.clear();
    command.change.interface = *device;
  }
  return std::nullopt;
}

// Whether the main table holds exactly this route.
bool changeIsPresent(const RouteChange& change) {
  auto routes = dumpRoutes(change.family, false);
  if (!routes) return false;
  const int index = change.interface.empty() ? 0 : static_cast<int>(if_nametoindex(change.interface.c_str()));
  if (!change.interface.empty() && index == 0) return false;
  const std::uint8_t type = change.reject ? RTN_UNREACHABLE : RTN_UNICAST;
  return std::any_of(routes->begin(), routes->end(), [&](const RouteEntry& route) {
    return route.prefixLength == change.prefixLength && route.type == type &&
           sameAddress(route.destination, change.destination) &&
           (change.reject || (change.gateway.empty() ? route.gateway.empty() : route.gateway == change.gateway)) &&
           (change.reject || index == 0 || route.outputInterface == index);
  });
}

}  // namespace

bool routeIsPresent(const std::vector<std::string>& addArguments) {
  auto parsed = parseRouteArguments(addArguments);
  auto* command = std::get_if<RouteCommand>(&parsed);
  if (!command || !command->add || resolveOnLink(*command)) return false;
  return changeIsPresent(command->change);
}

int runRouteTool(const std::vector<std::string>& arguments, std::string& output, std::string& error) {
  auto parsed = parseRouteArguments(arguments);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    error = "route: " + *problem + "\n";
    return 64;
  }
  auto& command = std::get<RouteCommand>(parsed);
  if (auto problem = resolveOnLink(command)) {
    error = "route: " + *problem + "\n";
    return 1;
  }
  const int rc = command.add ? addRoute(command.change) : deleteRoute(command.change);
  const std::string what = join({arguments.begin() + 1, arguments.end()});
  if (rc != 0) {
    error = std::string("route: ") + (command.add ? "add " : "delete ") + what + ": " + std::strerror(rc) + "\n";
    return 1;
  }
  output = std::string(command.add ? "add " : "delete ") + what + "\n";
  return 0;
}

}  // namespace platform
