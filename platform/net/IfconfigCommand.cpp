#include "platform/net/IfconfigCommand.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

namespace platform {

namespace {

bool isInterfaceName(const std::string& text) {
  if (text.empty() || text.size() >= IFNAMSIZ || text[0] == '-') return false;
  for (char c : text) {
    if (c == '/' || c == ' ' || c == '\0' || c == '%' || c == ':') return false;
  }
  return true;
}

std::optional<std::array<std::uint8_t, 6>> parseEther(const std::string& text) {
  std::array<std::uint8_t, 6> bytes{};
  std::size_t position = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0) {
      if (position >= text.size() || text[position] != ':') return std::nullopt;
      ++position;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (position < text.size() && digits < 2 && std::isxdigit(static_cast<unsigned char>(text[position]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[position])));
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
      ++position;
    }
    if (digits == 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  if (position != text.size()) return std::nullopt;
  return bytes;
}

std::optional<unsigned> parseMTU(const std::string& text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> parseIPv4(const std::string& text) {
  std::uint8_t bytes[4];
  if (inet_pton(AF_INET, text.c_str(), bytes) != 1) return std::nullopt;
  return std::vector<std::uint8_t>(bytes, bytes + 4);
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

// The address forms after the interface name: A, B, M, N and P6 are the places of the words.
const std::vector<std::vector<std::string>> addressForms = {
    {"A", "B", "mtu", "N", "netmask", "M", "up"},
    {"A", "B", "netmask", "M", "mtu", "N", "up"},
    {"A", "netmask", "M", "mtu", "N", "up"},
    {"inet6", "P6", "mtu", "N", "up"},
    // The forms that add an address and leave the rest alone.
    {"inet", "A", "netmask", "M", "add"},
    {"A", "B", "netmask", "M", "add"},
    {"inet6", "P6"},
};

bool isPlace(const std::string& word) { return word == "A" || word == "B" || word == "M" || word == "N" || word == "P6"; }

// Nothing when the words have none of the address forms; otherwise the command or the problem.
std::optional<std::variant<IfconfigCommand, std::string>> parseAddressForm(const std::vector<std::string>& arguments) {
  const std::vector<std::string> words(arguments.begin() + 1, arguments.end());
  for (const auto& form : addressForms) {
    if (form.size() != words.size()) continue;
    bool matches = true;
    for (std::size_t k = 0; k < form.size() && matches; ++k) {
      matches = isPlace(form[k]) ? !words[k].starts_with("-") : words[k] == form[k];
    }
    if (!matches) continue;
    std::map<std::string, std::string> place;
    for (std::size_t k = 0; k < form.size(); ++k) {
      if (isPlace(form[k])) place[form[k]] = words[k];
    }
    IfconfigCommand command;
    command.interface = arguments[0];
    AddressChange address;
    if (place.count("N")) {
      auto mtu = parseMTU(place["N"]);
      if (!mtu) return "bad mtu: " + place["N"];
      command.change.mtu = mtu;
    }
    if (form.back() == "up") command.change.up = true;
    if (place.count("P6")) {
      const std::string& text = place["P6"];
      const auto slash = text.find('/');
      std::uint8_t bytes[16];
      if (slash == std::string::npos || inet_pton(AF_INET6, text.substr(0, slash).c_str(), bytes) != 1) {
        return "bad address: " + text;
      }
      const std::string bits = text.substr(slash + 1);
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(bits) > 128) {
        return "bad prefix length: " + text;
      }
      address.family = AF_INET6;
      address.local.assign(bytes, bytes + 16);
      address.prefixLength = static_cast<unsigned>(std::stoul(bits));
    } else {
      address.family = AF_INET;
      auto local = parseIPv4(place["A"]);
      if (!local) return "bad address: " + place["A"];
      address.local = *local;
      if (place.count("B")) {
        auto peer = parseIPv4(place["B"]);
        if (!peer) return "bad destination address: " + place["B"];
        if (*peer == *local) address.prefixRoute = false;
        else address.peer = *peer;
      } else {
        address.broadcast = true;  // the tap form: a broadcast link
      }
      auto mask = parseIPv4(place["M"]);
      auto prefix = mask ? prefixOfMask(*mask) : std::nullopt;
      if (!prefix) return "bad netmask: " + place["M"];
      address.prefixLength = *prefix;
    }
    command.address = address;
    return command;
  }
  return std::nullopt;
}

std::string flagsText(unsigned flags) {
  static const std::pair<unsigned, const char*> names[] = {
      {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_LOOPBACK, "LOOPBACK"},
      {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_RUNNING, "RUNNING"}, {IFF_NOARP, "NOARP"},
      {IFF_PROMISC, "PROMISC"}, {IFF_MULTICAST, "MULTICAST"},
  };
  std::string text;
  for (const auto& [bit, name] : names) {
    if ((flags & bit) == 0) continue;
    text += (text.empty() ? "" : ",");
    text += name;
  }
  char head[32];
  std::snprintf(head, sizeof head, "flags=%x<", flags);
  return head + text + ">";
}

std::string text(int family, const void* bytes) {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

std::optional<std::string> describeInterface(const std::string& name) {
  if (!isInterfaceName(name)) return std::nullopt;
  auto link = linkByName(name);
  if (!link) return std::nullopt;
  std::string out = name + ": " + flagsText(link->flags) + " mtu " + std::to_string(link->mtu) + "\n";
  if (link->hardwareAddress.size() == 6) {
    char ether[18];
    const auto& b = link->hardwareAddress;
    std::snprintf(ether, sizeof ether, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    out += std::string("\tether ") + ether + "\n";
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::string inet, inet6;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || name != entry->ifa_name) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* local = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::uint32_t mask = 0;
      if (entry->ifa_netmask) mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
      char maskText[16];
      std::snprintf(maskText, sizeof maskText, "0x%08x", mask);
      inet += "\tinet " + text(AF_INET, &local->sin_addr);
      // The C library gives a point-to-point address without a peer itself as destination.
      if ((entry->ifa_flags & IFF_POINTOPOINT) && entry->ifa_dstaddr) {
        const auto* peer = reinterpret_cast<const sockaddr_in*>(entry->ifa_dstaddr);
        inet += " --> " + text(AF_INET, &peer->sin_addr) + " netmask " + maskText + "\n";
      } else {
        in_addr broadcast{};
        broadcast.s_addr = htonl(ntohl(local->sin_addr.s_addr) | ~mask);
        inet += std::string(" netmask ") + maskText + " broadcast " + text(AF_INET, &broadcast) + "\n";
      }
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* local = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      std::vector<std::uint8_t> mask(16, 0);
      if (entry->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
        mask.assign(m->sin6_addr.s6_addr, m->sin6_addr.s6_addr + 16);
      }
      const unsigned prefix = prefixOfMask(mask).value_or(128);
      inet6 += "\tinet6 " + text(AF_INET6, &local->sin6_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&local->sin6_addr)) {
        char scope[16];
        std::snprintf(scope, sizeof scope, "0x%x", static_cast<unsigned>(link->index));
        inet6 += "%" + name + " prefixlen " + std::to_string(prefix) + " scopeid " + scope + "\n";
      } else {
        inet6 += " prefixlen " + std::to_string(prefix) + "\n";
      }
    }
  }
  freeifaddrs(list);
  return out + inet + inet6;
}

std::variant<IfconfigCommand, std::string> parseIfconfigArguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const auto& a : arguments) joined += (joined.empty() ? "" : " ") + a;
  const std::string refused = "unsupported arguments: " + joined;
  if (arguments.size() < 2) return refused;
  IfconfigCommand command;
  if (!isInterfaceName(arguments[0])) return "bad interface name: " + arguments[0];
  command.interface = arguments[0];
  if (auto addressForm = parseAddressForm(arguments)) return *addressForm;
  const std::string& verb = arguments[1];
  if (arguments.size() == 2 && verb == "up") {
    command.change.up = true;
  } else if (arguments.size() == 2 && verb == "destroy") {
    command.destroy = true;
  } else if (arguments.size() == 4 && verb == "mtu" && arguments[3] == "up") {
    auto mtu = parseMTU(arguments[2]);
    if (!mtu) return "bad mtu: " + arguments[2];
    command.change.mtu = mtu;
    command.change.up = true;
  } else if (arguments.size() == 3 && verb == "mtu") {
    auto mtu = parseMTU(arguments[2]);
    if (!mtu) return "bad mtu: " + arguments[2];
    command.change.mtu = mtu;
  } else if (arguments.size() == 3 && (verb == "lladdr" || verb == "ether")) {
    auto address = parseEther(arguments[2]);
    if (!address) return "bad link-level address: " + arguments[2];
    command.change.hardwareAddress = address;
  } else {
    return refused;
  }
  return command;
}

int runIfconfigTool(const std::vector<std::string>& arguments, std::string& output, std::string& error) {
  if (arguments.size() == 1) {
    auto description = describeInterface(arguments[0]);
    if (!description) {
      error = "ifconfig: interface " + arguments[0] + " does not exist\n";
      return 1;
    }
    output = *description;
    return 0;
  }
  auto parsed = parseIfconfigArguments(arguments);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    error = "ifconfig: " + *problem + "\n";
    return 64;
  }
  const auto& command = std::get<IfconfigCommand>(parsed);
  int rc = 0;
  if (command.destroy) {
    rc = deleteLink(command.interface);
  } else {
    // The MTU first: Linux refuses IPv6 addresses on a link whose MTU is below 1280.
    rc = changeLink(command.interface, command.change);
    if (rc == 0 && command.address) rc = addAddress(command.interface, *command.address);
  }
  if (rc != 0) {
    error = "ifconfig: " + command.interface + ": " + std::strerror(rc) + "\n";
    return 1;
  }
  return 0;
}

}  // namespace platform
