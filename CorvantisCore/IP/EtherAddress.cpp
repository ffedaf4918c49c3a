#include "CorvantisCore/IP/EtherAddress.hpp"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <stdlib.h>

#include <cstdlib>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "CorvantisCore/IP/DecodingError.hpp"
#include "CorvantisCore/IP/TextParsing.hpp"
#include "CorvantisCore/IP/internal/RouteTables.hpp"

namespace corvantis {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint8_t> hexByte(std::string_view piece) {
  if (piece.empty() || piece.size() > 2) return std::nullopt;
  if (piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return static_cast<std::uint8_t>(value);
}

// A name that is safe to use as one path component under /sys/class/net.
bool isPlainInterfaceName(std::string_view name) {
  if (name.empty() || name.size() >= IF_NAMESIZE || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}

std::optional<std::string> readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The interface the IPv4 default route (lowest metric) leaves through, else the IPv6 one.
std::optional<std::string> defaultRouteInterface() {
  std::ifstream v4("/proc/net/route");
  if (auto found = internal::defaultIPv4RouteInterface(v4)) return found;
  std::ifstream v6("/proc/net/ipv6_route");
  return internal::defaultIPv6RouteInterface(v6);
}

}  // namespace

namespace internal {

std::optional<std::string> defaultIPv4RouteInterface(std::istream& table) {
  std::optional<std::string> best;
  long bestMetric = 0;
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, mask;
    unsigned flags = 0, refs = 0, use = 0;
    long metric = 0;
    if (!(fields >> iface >> destination >> gateway >> std::hex >> flags >> std::dec >> refs >> use >> metric >> mask))
      continue;
    if (destination != "00000000" || mask != "00000000" || !(flags & 0x1)) continue;
    if (!best || metric < bestMetric) best = iface, bestMetric = metric;
  }
  return best;
}

std::optional<std::string> defaultIPv6RouteInterface(std::istream& table) {
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string destination, destinationPrefix, source, sourcePrefix, nextHop, metric, refs, use, flags, iface;
    if (!(fields >> destination >> destinationPrefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >>
          flags >> iface))
      continue;
    unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination != std::string(32, '0') || destinationPrefix != "00" || iface == "lo") continue;
    if (!(flagBits & 0x1) || (flagBits & 0x0200)) continue;  // up, and not a reject route
    return iface;
  }
  return std::nullopt;
}

}  // namespace internal

std::optional<EtherAddress> EtherAddress::fromAddress(std::string_view text) {
  auto pieces = split(text, ':');
  if (pieces.size() != 6) pieces = split(text, '-');
  if (pieces.size() != 6) return std::nullopt;
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) {
    auto value = hexByte(pieces[i]);
    if (!value) return std::nullopt;
    bytes[i] = *value;
  }
  return EtherAddress(bytes);
}

std::optional<EtherAddress> EtherAddress::fromInterface(std::string_view interfaceName) {
  if (!isPlainInterfaceName(interfaceName)) return std::nullopt;
  std::string folder = "/sys/class/net/" + std::string(interfaceName) + "/";
  auto type = readFirstLine(folder + "type");
  if (!type || iptext::parseInteger(iptext::trim(*type)) != ARPHRD_ETHER) return std::nullopt;
  auto text = readFirstLine(folder + "address");
  if (!text) return std::nullopt;
  return fromAddress(iptext::trim(*text));
}

std::optional<EtherAddress> EtherAddress::fromEtherAddr(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 6) return std::nullopt;
  std::array<std::uint8_t, 6> copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return EtherAddress(copy);
}

EtherAddress EtherAddress::decode(const nlohmann::json& encoded) {
  if (!encoded.is_object() || !encoded.contains("address") || !encoded["address"].is_string())
    throw DecodingError("address: expected a text");
  auto text = encoded["address"].get<std::string>();
  auto parsed = fromAddress(text);
  if (!parsed) throw DecodingError("address: not an Ethernet address: " + text);
  return *parsed;
}

nlohmann::json EtherAddress::encode() const { return nlohmann::json{{"address", address()}}; }

std::optional<EtherAddress> EtherAddress::defaultInterface() {
  auto name = defaultRouteInterface();
  if (!name) return std::nullopt;
  return fromInterface(*name);
}

std::optional<EtherAddress> EtherAddress::firstInterface() {
  struct if_nameindex* list = if_nameindex();
  if (!list) return std::nullopt;
  std::optional<EtherAddress> found;
  for (auto* entry = list; entry->if_index != 0 && entry->if_name; ++entry) {
    if ((found = fromInterface(entry->if_name))) break;
  }
  if_freenameindex(list);
  return found;
}

EtherAddress EtherAddress::random(bool withLocal) {
  std::array<std::uint8_t, 6> bytes{};
  arc4random_buf(bytes.data(), bytes.size());
  if (withLocal) bytes[0] = static_cast<std::uint8_t>((bytes[0] & 0xfc) | 0x02);
  return EtherAddress(bytes);
}

std::vector<EtherAddress> EtherAddress::systemEtherAddresses() {
  std::vector<EtherAddress> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen != 6) continue;
    if (auto address = fromEtherAddr(std::span<const std::uint8_t>(link->sll_addr, 6))) result.push_back(*address);
  }
  freeifaddrs(list);
  return result;
}

std::string EtherAddress::address() const {
  char buffer[18];
  std::snprintf(buffer, sizeof buffer, "%02x:%02x:%02x:%02x:%02x:%02x", etherAddress_[0], etherAddress_[1],
                etherAddress_[2], etherAddress_[3], etherAddress_[4], etherAddress_[5]);
  return buffer;
}

}  // namespace corvantis
