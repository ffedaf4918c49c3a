// One IPv4 or IPv6 address.
//
// The interface scope of an IPv6 link-local address (fe80::/10) is kept inside the address
// bytes, in bytes 2 and 3 (big-endian), as BSD routing messages carry it. Linux keeps it in
// sin6_scope_id instead, so fromSockAddr() folds the scope id into those bytes and
// toSockAddr() takes it out again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis {

class IPAddress {
 public:
  enum class Family : int { IPv4 = 4, IPv6 = 6 };
  static std::optional<Family> familyFromRawValue(int rawValue);
  static int rawValue(Family family) { return static_cast<int>(family); }

  // Text: IPv4 dotted or its 8-hex-digit forms ("7f000001", "0x7f000001"); IPv6 with an
  // optional "%" interface name. With no family the text is IPv6 when it holds a ":".
  static std::optional<IPAddress> fromString(std::string_view text,
                                             std::optional<Family> family = std::nullopt);
  // AF_INET (or an unspecified family, read as AF_INET) and AF_INET6.
  static std::optional<IPAddress> fromSockAddr(const sockaddr* sockAddr);
  static std::optional<IPAddress> fromSockAddr(const sockaddr_storage* sockAddr);
  // 4 or 16 bytes; more are cut, fewer give nothing.
  static std::optional<IPAddress> fromBytes(std::span<const std::uint8_t> bytes, Family family);
  static std::optional<IPAddress> fromData(const Data& data, Family family);

  // Encoded form: {"address": description}. Throws DecodingError.
  static IPAddress decode(const nlohmann::json& encoded);
  nlohmann::json encode() const;

  Family family() const { return family_; }
  // The bytes are not converted; a family that does not fit the byte count is refused.
  bool setFamily(Family family);

  // Network byte order, 4 or 16 bytes (scope included).
  std::span<const std::uint8_t> addr() const { return {bytes_.data(), size()}; }
  Data data() const { return {bytes_.begin(), bytes_.begin() + size()}; }

  std::string description() const { return string(false); }
  std::string address() const { return string(false); }
  std::string addressWithScope() const { return string(true); }
  std::string string(bool includingScope) const;

  std::optional<std::uint16_t> linkLocalScope() const;
  void setLinkLocalScope(std::optional<std::uint16_t> scope);
  std::optional<std::string> linkLocalInterfaceName() const;

  bool isLocalhost() const;
  bool isLinkLocal() const;
  bool isDefault() const;

  struct AddressWithPort;
  // "10.0.0.1:1194", "[2001:db8::1]:443", "2001:db8::1"; each half is independently absent.
  static AddressWithPort parse(std::string_view addressWithPort);

  // Writes a socket address for this address and port (host order); the embedded scope goes
  // to sin6_scope_id. Returns its length.
  socklen_t toSockAddr(sockaddr_storage& out, std::uint16_t port = 0) const;

  bool operator==(const IPAddress& other) const;

  // Made on first use; assignable (not from two threads at once).
  static std::optional<IPAddress>& localhostIPv4();
  static IPAddress& localhostIPv6();

 private:
  IPAddress(Family family, std::span<const std::uint8_t> bytes);
  std::size_t size() const { return family_ == Family::IPv4 ? 4 : 16; }
  bool inLinkLocalIPv6Range() const;

  Family family_ = Family::IPv4;
  std::array<std::uint8_t, 16> bytes_{};
};

struct IPAddress::AddressWithPort {
  std::optional<IPAddress> ipAddress;
  std::optional<int> port;
};

// Equality of two addresses (family, then bytes).
inline bool ipAddressEquals(const IPAddress& a, const IPAddress& b) { return a == b; }

}  // namespace corvantis
