#include "CorvantisCore/IP/IPAddress.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "CorvantisCore/IP/DecodingError.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"
#include "CorvantisCore/IP/TextParsing.hpp"

namespace corvantis {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "7f000001" and "0x7f000001" become "127.0.0.1"; eight decimal digits are read as hex too.
std::string normaliseIPv4(std::string_view text) {
  if (text.size() == 10 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.size() == 8 && std::all_of(text.begin(), text.end(), isHexDigit)) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      out += std::to_string(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
    }
    return out;
  }
  return std::string(text);
}

bool bytesInLinkLocalIPv6(const std::uint8_t* b) { return b[0] == 0xfe && (b[1] & 0xc0) == 0x80; }

}  // namespace

std::optional<IPAddress::Family> IPAddress::familyFromRawValue(int rawValue) {
  if (rawValue == 4) return Family::IPv4;
  if (rawValue == 6) return Family::IPv6;
  return std::nullopt;
}

IPAddress::IPAddress(Family family, std::span<const std::uint8_t> bytes) : family_(family) {
  std::copy_n(bytes.begin(), size(), bytes_.begin());
}

std::optional<IPAddress> IPAddress::fromString(std::string_view text, std::optional<Family> family) {
  Family chosen = family ? *family : (text.find(':') != std::string_view::npos ? Family::IPv6 : Family::IPv4);
  if (chosen == Family::IPv6) {
    std::string addressText(text);
    std::optional<std::uint16_t> scope;
    if (auto percent = text.find('%'); percent != std::string_view::npos) {
      addressText = std::string(text.substr(0, percent));
      std::string name(text.substr(percent + 1));
      unsigned index = name.empty() ? 0 : if_nametoindex(name.c_str());
      // An index that does not fit the two embedded bytes cannot be carried: no scope.
      if (index != 0 && index <= 0xffff) scope = static_cast<std::uint16_t>(index);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, addressText.c_str(), &a6) != 1) return std::nullopt;
    IPAddress result(Family::IPv6, std::span<const std::uint8_t>(a6.s6_addr, 16));
    if (scope) result.setLinkLocalScope(scope);
    return result;
  }
  std::string normalised = normaliseIPv4(text);
  in_addr a4{};
  if (inet_pton(AF_INET, normalised.c_str(), &a4) != 1) return std::nullopt;
  return IPAddress(Family::IPv4, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&a4), 4));
}

std::optional<IPAddress> IPAddress::fromSockAddr(const sockaddr* sockAddr) {
  if (!sockAddr) return std::nullopt;
  if (sockAddr->sa_family == AF_INET || sockAddr->sa_family == AF_UNSPEC) {
    sockaddr_in in{};
    std::memcpy(&in, sockAddr, sizeof in);
    return IPAddress(Family::IPv4, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 4));
  }
  if (sockAddr->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sockAddr, sizeof in6);
    IPAddress result(Family::IPv6, std::span<const std::uint8_t>(in6.sin6_addr.s6_addr, 16));
    // Linux carries the scope beside the address; keep it inside, as the BSD form does.
    if (in6.sin6_scope_id != 0 && in6.sin6_scope_id <= 0xffff && result.inLinkLocalIPv6Range())
      result.setLinkLocalScope(static_cast<std::uint16_t>(in6.sin6_scope_id));
    return result;
  }
  return std::nullopt;
}

std::optional<IPAddress> IPAddress::fromSockAddr(const sockaddr_storage* sockAddr) {
  return fromSockAddr(reinterpret_cast<const sockaddr*>(sockAddr));
}

std::optional<IPAddress> IPAddress::fromBytes(std::span<const std::uint8_t> bytes, Family family) {
  std::size_t need = family == Family::IPv4 ? 4 : 16;
  if (bytes.size() < need) return std::nullopt;
  return IPAddress(family, bytes.first(need));
}

std::optional<IPAddress> IPAddress::fromData(const Data& data, Family family) {
  return fromBytes(std::span<const std::uint8_t>(data), family);
}

IPAddress IPAddress::decode(const nlohmann::json& encoded) {
  if (!encoded.is_object() || !encoded.contains("address") || !encoded["address"].is_string())
    throw DecodingError("address: expected a text");
  auto parsed = fromString(encoded["address"].get<std::string>());
  if (!parsed) throw DecodingError("address: not an IP address: " + encoded["address"].get<std::string>());
  return *parsed;
}

nlohmann::json IPAddress::encode() const { return nlohmann::json{{"address", description()}}; }

bool IPAddress::setFamily(Family family) {
  // The byte count follows the family; a change would reinterpret bytes that are not there.
  if (family == family_) return true;
  return false;
}

bool IPAddress::inLinkLocalIPv6Range() const {
  return family_ == Family::IPv6 && bytesInLinkLocalIPv6(bytes_.data());
}

std::optional<std::uint16_t> IPAddress::linkLocalScope() const {
  if (!inLinkLocalIPv6Range()) return std::nullopt;
  std::uint16_t scope = static_cast<std::uint16_t>(bytes_[2] << 8 | bytes_[3]);
  if (scope == 0) return std::nullopt;
  return scope;
}

void IPAddress::setLinkLocalScope(std::optional<std::uint16_t> scope) {
  if (!inLinkLocalIPv6Range()) return;
  std::uint16_t value = scope.value_or(0);
  bytes_[2] = static_cast<std::uint8_t>(value >> 8);
  bytes_[3] = static_cast<std::uint8_t>(value & 0xff);
}

std::optional<std::string> IPAddress::linkLocalInterfaceName() const {
  auto scope = linkLocalScope();
  if (!scope) return std::nullopt;
  char name[IF_NAMESIZE + 1] = {};
  if (!if_indextoname(*scope, name)) return std::nullopt;
  return std::string(name);
}

std::string IPAddress::string(bool includingScope) const {
  if (family_ == Family::IPv4) {
    char buffer[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, bytes_.data(), buffer, sizeof buffer)) return {};
    return buffer;
  }
  std::array<std::uint8_t, 16> copy = bytes_;
  std::string suffix;
  if (auto name = linkLocalInterfaceName()) {
    copy[2] = copy[3] = 0;
    if (includingScope) suffix = "%" + *name;
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, copy.data(), buffer, sizeof buffer)) return {};
  return buffer + suffix;
}

bool IPAddress::isLocalhost() const {
  if (family_ == Family::IPv4) return IPNetwork::localhostIPv4Network().networkContains(*this);
  return *this == localhostIPv6();
}

bool IPAddress::isLinkLocal() const {
  if (family_ == Family::IPv6) return IPNetwork::linklocalIPv6Network().networkContains(*this);
  return IPNetwork::linklocalIPv4Network().networkContains(*this);
}

bool IPAddress::isDefault() const {
  return std::all_of(bytes_.begin(), bytes_.begin() + size(), [](std::uint8_t b) { return b == 0; });
}

IPAddress::AddressWithPort IPAddress::parse(std::string_view addressWithPort) {
  std::string_view text = iptext::trim(addressWithPort);
  AddressWithPort result;
  auto first = text.find(':');
  auto last = text.rfind(':');
  std::optional<std::string_view> portText;
  if (first == std::string_view::npos) {
    result.ipAddress = fromString(text);
  } else if (first == last) {
    result.ipAddress = fromString(text.substr(0, first));
    portText = text.substr(first + 1);
  } else if (text.front() != '[') {
    result.ipAddress = fromString(text);
  } else {
    auto close = text.find(']');
    if (close == std::string_view::npos) return result;
    result.ipAddress = fromString(text.substr(1, close - 1));
    if (close + 1 == last) portText = text.substr(last + 1);
  }
  if (portText) {
    auto value = iptext::parseInteger(*portText);
    if (value && *value >= 0 && *value <= 65535) result.port = static_cast<int>(*value);
  }
  return result;
}

socklen_t IPAddress::toSockAddr(sockaddr_storage& out, std::uint16_t port) const {
  std::memset(&out, 0, sizeof out);
  if (family_ == Family::IPv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, bytes_.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(in6->sin6_addr.s6_addr, bytes_.data(), 16);
  if (auto scope = linkLocalScope()) {
    in6->sin6_addr.s6_addr[2] = in6->sin6_addr.s6_addr[3] = 0;
    in6->sin6_scope_id = *scope;
  }
  return sizeof(sockaddr_in6);
}

bool IPAddress::operator==(const IPAddress& other) const {
  return family_ == other.family_ && std::equal(bytes_.begin(), bytes_.begin() + size(), other.bytes_.begin());
}

std::optional<IPAddress>& IPAddress::localhostIPv4() {
  static std::optional<IPAddress> value = fromString("127.0.0.1");
  return value;
}

IPAddress& IPAddress::localhostIPv6() {
  static IPAddress value = *fromString("::1");
  return value;
}

}  // namespace corvantis
