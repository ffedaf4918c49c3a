// IPv4 and IPv6 packet headers and the IP protocol numbers the system tells apart.
//
// Headers are read from network-order packet bytes; every multi-byte field is kept in host
// order, and the IPv6 addresses as their two 64-bit halves (high half first).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace corvantis {

// `other` is protocol 59 itself (IPv6 "no next header"), not a catch-all.
enum class IPProtocol : std::uint8_t { tcp = 6, udp = 17, icmp = 1, icmpv6 = 58, other = 59 };
std::optional<IPProtocol> ipProtocolFromRawValue(std::uint8_t rawValue);

class IPHeader {
 public:
  virtual ~IPHeader() = default;

 protected:
  IPHeader() = default;
};

class IPv4Header : public IPHeader {
 public:
  // Checks the version nibble, a header length of at least 20 bytes within the buffer and a
  // total length not below the header length.
  static std::optional<IPv4Header> fromPacket(std::span<const std::uint8_t> packet);

  std::uint8_t ipVersion() const { return ipVersion_; }
  std::uint8_t headerLength() const { return headerLength_; }  // in 32-bit words
  std::uint8_t dscp() const { return dscp_; }
  std::uint8_t ecn() const { return ecn_; }
  std::uint16_t totalLength() const { return totalLength_; }
  std::uint16_t identification() const { return identification_; }
  std::uint8_t flags() const { return flags_; }
  std::uint16_t fragmentOffset() const { return fragmentOffset_; }
  std::uint8_t ttl() const { return ttl_; }
  std::uint8_t ipProtocolRaw() const { return ipProtocolRaw_; }
  std::uint16_t headerChecksum() const { return headerChecksum_; }
  std::uint32_t sourceAddressRaw() const { return sourceAddressRaw_; }
  std::uint32_t destinationAddressRaw() const { return destinationAddressRaw_; }

 private:
  IPv4Header() = default;
  std::uint8_t ipVersion_ = 0;
  std::uint8_t headerLength_ = 0;
  std::uint8_t dscp_ = 0;
  std::uint8_t ecn_ = 0;
  std::uint16_t totalLength_ = 0;
  std::uint16_t identification_ = 0;
  std::uint8_t flags_ = 0;
  std::uint16_t fragmentOffset_ = 0;
  std::uint8_t ttl_ = 0;
  std::uint8_t ipProtocolRaw_ = 0;
  std::uint16_t headerChecksum_ = 0;
  std::uint32_t sourceAddressRaw_ = 0;
  std::uint32_t destinationAddressRaw_ = 0;
};

class IPv6Header : public IPHeader {
 public:
  // Checks the version nibble and the 40-byte fixed header.
  static std::optional<IPv6Header> fromPacket(std::span<const std::uint8_t> packet);

  std::uint8_t ipVersion = 0;
  std::uint8_t trafficClass = 0;
  std::uint32_t flowLabel = 0;
  std::uint16_t payloadLength = 0;
  std::uint8_t hopLimit = 0;
  std::pair<std::uint64_t, std::uint64_t> sourceAddressRaw{};
  std::pair<std::uint64_t, std::uint64_t> destinationAddressRaw{};
  std::uint8_t ipProtocolRaw() const { return ipProtocolRaw_; }  // the next header

 private:
  IPv6Header() = default;
  std::uint8_t ipProtocolRaw_ = 0;
};

}  // namespace corvantis
