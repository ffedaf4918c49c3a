// An IP address with its network size: a netmask for IPv4, a prefix length for IPv6, and the
// prefix length of an IPv4 mask when the mask is contiguous. Host bits are never cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "CorvantisCore/IP/IPAddress.hpp"

namespace corvantis {

class IPNetwork {
 public:
  // IPv4 address text and IPv4 mask text.
  static std::optional<IPNetwork> fromString(std::string_view address, std::string_view mask);
  static std::optional<IPNetwork> fromString(std::string_view address, unsigned prefix);
  // Both socket addresses of one family (or one of them unspecified).
  static std::optional<IPNetwork> fromSockAddr(const sockaddr* address, const sockaddr* mask);
  static std::optional<IPNetwork> fromSockAddr(const sockaddr_storage* address,
                                               const sockaddr_storage* mask);
  static std::optional<IPNetwork> fromSockAddr(const sockaddr* address, unsigned prefix);
  // "10.0.0.0/8", "10.0.0.0/255.0.0.0", "2001:db8::/32".
  static std::optional<IPNetwork> fromStringWithMask(std::string_view text);

  // Encoded form: {"addressAndMask": addressAndMask}. Throws DecodingError.
  static IPNetwork decode(const nlohmann::json& encoded);
  nlohmann::json encode() const;

  const IPAddress& ipAddress() const { return ipAddress_; }
  const std::optional<IPAddress>& ipv4Mask() const { return ipv4Mask_; }
  std::optional<unsigned> cidrPrefix() const { return cidrPrefix_; }

  std::string address() const { return ipAddress_.description(); }
  IPAddress::Family family() const { return ipAddress_.family(); }
  // IPv4: the mask text; IPv6: the prefix length in decimal.
  std::optional<std::string> mask() const;
  std::optional<unsigned> prefix() const { return cidrPrefix_; }
  // IPv4: the mask bytes as an in_addr word; IPv6: the prefix length.
  std::optional<std::uint32_t> maskAsInt32() const;
  bool isDefault() const;
  bool isLinkLocal() const;
  std::string addressAndMask() const;       // 10.0.0.0/255.0.0.0, 2001:db8::/64
  std::string shortAddressAndMask() const;  // 10.0.0.0/8
  std::string description() const { return addressAndMask(); }
  bool networkContains(const IPAddress& address) const;

  static std::optional<std::string> ipv4CIDRToMask(unsigned prefix);
  // The same for callers holding a signed prefix; negative gives nothing.
  static std::optional<std::string> ipv4MaskString(std::int64_t prefix);

  bool operator==(const IPNetwork& other) const;

  static IPNetwork& localhostIPv4Network();  // 127.0.0.0/8
  static IPNetwork& linklocalIPv4Network();  // 169.254.0.0/16
  static IPNetwork& linklocalIPv6Network();  // fe80::/10

 private:
  IPNetwork(IPAddress address, std::optional<IPAddress> mask, std::optional<unsigned> prefix)
      : ipAddress_(std::move(address)), ipv4Mask_(std::move(mask)), cidrPrefix_(prefix) {}

  IPAddress ipAddress_;
  std::optional<IPAddress> ipv4Mask_;
  std::optional<unsigned> cidrPrefix_;
};

}  // namespace corvantis
