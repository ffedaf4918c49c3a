#include "CorvantisCore/IP/IPNetwork.hpp"

#include <netinet/in.h>

#include <bit>
#include <cstring>
#include <vector>

#include "CorvantisCore/IP/DecodingError.hpp"
#include "CorvantisCore/IP/TextParsing.hpp"

namespace corvantis {

namespace {

// The prefix length of a contiguous IPv4 mask, nothing for any other mask.
std::optional<unsigned> prefixOfMask(const IPAddress& mask) {
  auto b = mask.addr();
  std::uint32_t word = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  unsigned ones = static_cast<unsigned>(std::countl_one(word));
  if (ones < 32 && (word << ones) != 0) return std::nullopt;
  return ones;
}

std::uint64_t readHalf(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | bytes[offset + i];
  return value;
}

bool firstBitsAgree(std::uint64_t a, std::uint64_t b, unsigned bits) {
  if (bits == 0) return true;
  std::uint64_t mask = ~std::uint64_t(0) << (64 - bits);
  return ((a ^ b) & mask) == 0;
}

}  // namespace

std::optional<std::string> IPNetwork::ipv4CIDRToMask(unsigned prefix) {
  if (prefix == 0) return "0.0.0.0";
  if (prefix > 32) return std::nullopt;
  std::uint64_t value = ~std::uint64_t(0) << (32 - prefix);
  return std::to_string((value >> 24) & 0xff) + "." + std::to_string((value >> 16) & 0xff) + "." +
         std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff);
}

std::optional<std::string> IPNetwork::ipv4MaskString(std::int64_t prefix) {
  if (prefix < 0 || prefix > 32) return std::nullopt;
  return ipv4CIDRToMask(static_cast<unsigned>(prefix));
}

std::optional<IPNetwork> IPNetwork::fromString(std::string_view address, std::string_view mask) {
  auto a = IPAddress::fromString(address);
  if (!a || a->family() != IPAddress::Family::IPv4) return std::nullopt;
  auto m = IPAddress::fromString(mask);
  if (!m || m->family() != IPAddress::Family::IPv4) return std::nullopt;
  auto prefix = prefixOfMask(*m);
  return IPNetwork(*a, *m, prefix);
}

std::optional<IPNetwork> IPNetwork::fromString(std::string_view address, unsigned prefix) {
  auto a = IPAddress::fromString(address);
  if (!a) return std::nullopt;
  if (a->family() == IPAddress::Family::IPv4) {
    auto maskText = ipv4CIDRToMask(prefix);
    if (!maskText) return std::nullopt;
    return IPNetwork(*a, IPAddress::fromString(*maskText), prefix);
  }
  if (prefix > 128) return std::nullopt;
  return IPNetwork(*a, std::nullopt, prefix);
}

std::optional<IPNetwork> IPNetwork::fromSockAddr(const sockaddr* address, unsigned prefix) {
  auto a = IPAddress::fromSockAddr(address);
  if (!a) return std::nullopt;
  if (a->family() == IPAddress::Family::IPv4) {
    auto maskText = ipv4CIDRToMask(prefix);
    if (!maskText) return std::nullopt;
    return IPNetwork(*a, IPAddress::fromString(*maskText), prefix);
  }
  if (prefix > 128) return std::nullopt;
  return IPNetwork(*a, std::nullopt, prefix);
}

std::optional<IPNetwork> IPNetwork::fromSockAddr(const sockaddr* address, const sockaddr* mask) {
  if (!address || !mask) return std::nullopt;
  if (address->sa_family != mask->sa_family && address->sa_family != AF_UNSPEC && mask->sa_family != AF_UNSPEC)
    return std::nullopt;
  auto a = IPAddress::fromSockAddr(address);
  if (!a) return std::nullopt;
  if (a->family() == IPAddress::Family::IPv4) {
    auto m = IPAddress::fromSockAddr(mask);
    if (!m || m->family() != IPAddress::Family::IPv4) return std::nullopt;
    return IPNetwork(*a, *m, prefixOfMask(*m));
  }
  sockaddr_in6 m6{};
  std::memcpy(&m6, mask, sizeof m6);
  unsigned ones = 0;
  for (std::uint8_t byte : m6.sin6_addr.s6_addr) ones += static_cast<unsigned>(std::popcount(byte));
  return IPNetwork(*a, std::nullopt, ones);
}

std::optional<IPNetwork> IPNetwork::fromSockAddr(const sockaddr_storage* address, const sockaddr_storage* mask) {
  return fromSockAddr(reinterpret_cast<const sockaddr*>(address), reinterpret_cast<const sockaddr*>(mask));
}

std::optional<IPNetwork> IPNetwork::fromStringWithMask(std::string_view text) {
  text = iptext::trim(text);
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    auto slash = text.find('/');
    auto piece = text.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (pieces.size() != 2) return std::nullopt;
  if (auto mask = IPAddress::fromString(pieces[1]); mask && mask->family() == IPAddress::Family::IPv4)
    return fromString(pieces[0], pieces[1]);
  auto prefix = iptext::parseInteger(pieces[1], /*allowMinus=*/false);
  if (!prefix || *prefix >= 129) return std::nullopt;
  return fromString(pieces[0], static_cast<unsigned>(*prefix));
}

IPNetwork IPNetwork::decode(const nlohmann::json& encoded) {
  if (!encoded.is_object() || !encoded.contains("addressAndMask") || !encoded["addressAndMask"].is_string())
    throw DecodingError("addressAndMask: expected a text");
  auto text = encoded["addressAndMask"].get<std::string>();
  auto network = fromStringWithMask(text);
  if (!network) throw DecodingError("addressAndMask: not a network: " + text);
  return *network;
}

nlohmann::json IPNetwork::encode() const { return nlohmann::json{{"addressAndMask", addressAndMask()}}; }

std::optional<std::string> IPNetwork::mask() const {
  if (family() == IPAddress::Family::IPv4) {
    if (!ipv4Mask_) return std::nullopt;
    return ipv4Mask_->description();
  }
  if (!cidrPrefix_) return std::nullopt;
  return std::to_string(*cidrPrefix_);
}

std::optional<std::uint32_t> IPNetwork::maskAsInt32() const {
  if (family() == IPAddress::Family::IPv4) {
    if (cidrPrefix_) {
      if (*cidrPrefix_ == 0) return 0u;
      std::uint32_t hostOrder = ~std::uint32_t(0) << (32 - *cidrPrefix_);
      return htonl(hostOrder);
    }
    if (ipv4Mask_) {
      std::uint32_t word = 0;
      std::memcpy(&word, ipv4Mask_->addr().data(), 4);
      return word;
    }
    return std::nullopt;
  }
  if (cidrPrefix_) return static_cast<std::uint32_t>(*cidrPrefix_);
  return std::nullopt;
}

bool IPNetwork::networkContains(const IPAddress& address) const {
  if (family() != address.family()) return false;
  if (family() == IPAddress::Family::IPv4) {
    auto mask = maskAsInt32();
    if (!mask) return false;
    std::uint32_t a = 0, n = 0;
    std::memcpy(&a, address.addr().data(), 4);
    std::memcpy(&n, ipAddress_.addr().data(), 4);
    return ((a ^ n) & *mask) == 0;
  }
  if (!cidrPrefix_) return false;
  unsigned p = *cidrPrefix_;
  auto na = ipAddress_.addr();
  auto aa = address.addr();
  std::uint64_t nh = readHalf(na, 0), nl = readHalf(na, 8), ah = readHalf(aa, 0), al = readHalf(aa, 8);
  if (p <= 64) return firstBitsAgree(nh, ah, p);
  return nh == ah && firstBitsAgree(nl, al, p - 64);
}

std::string IPNetwork::addressAndMask() const {
  if (cidrPrefix_) {
    if (family() == IPAddress::Family::IPv6) return address() + "/" + std::to_string(*cidrPrefix_);
    if (auto m = ipv4CIDRToMask(*cidrPrefix_)) return address() + "/" + *m;
  }
  if (auto m = mask()) return address() + "/" + *m;
  return address();
}

std::string IPNetwork::shortAddressAndMask() const {
  if (cidrPrefix_) return address() + "/" + std::to_string(*cidrPrefix_);
  if (auto m = mask()) return address() + "/" + *m;
  return address();
}

bool IPNetwork::isDefault() const {
  if (family() == IPAddress::Family::IPv4) return ipAddress_.isDefault() && ipv4Mask_ && ipv4Mask_->isDefault();
  return ipAddress_.isDefault() && cidrPrefix_ == 0u;
}

bool IPNetwork::isLinkLocal() const {
  if (family() == IPAddress::Family::IPv6) return linklocalIPv6Network().networkContains(ipAddress_);
  return linklocalIPv4Network().networkContains(ipAddress_);
}

bool IPNetwork::operator==(const IPNetwork& other) const {
  if (!(ipAddress_ == other.ipAddress_)) return false;
  if (family() == IPAddress::Family::IPv4) return ipv4Mask_ == other.ipv4Mask_;
  return cidrPrefix_ == other.cidrPrefix_;
}

IPNetwork& IPNetwork::localhostIPv4Network() {
  static IPNetwork value = *fromString("127.0.0.0", 8u);
  return value;
}

IPNetwork& IPNetwork::linklocalIPv4Network() {
  static IPNetwork value = *fromString("169.254.0.0", 16u);
  return value;
}

IPNetwork& IPNetwork::linklocalIPv6Network() {
  static IPNetwork value = *fromString("fe80::", 10u);
  return value;
}

}  // namespace corvantis
