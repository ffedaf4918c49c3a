#include "CorvantisCore/IP/IPHeader.hpp"

namespace corvantis {

namespace {
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint32_t(p[at]) << 24 | std::uint32_t(p[at + 1]) << 16 | std::uint32_t(p[at + 2]) << 8 | p[at + 3];
}
std::uint64_t be64(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint64_t(be32(p, at)) << 32 | be32(p, at + 4);
}
}  // namespace

std::optional<IPProtocol> ipProtocolFromRawValue(std::uint8_t rawValue) {
  switch (rawValue) {
    case 6: return IPProtocol::tcp;
    case 17: return IPProtocol::udp;
    case 1: return IPProtocol::icmp;
    case 58: return IPProtocol::icmpv6;
    case 59: return IPProtocol::other;
    default: return std::nullopt;
  }
}

std::optional<IPv4Header> IPv4Header::fromPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) return std::nullopt;
  IPv4Header h;
  h.ipVersion_ = packet[0] >> 4;
  h.headerLength_ = packet[0] & 0x0f;
  if (h.ipVersion_ != 4 || h.headerLength_ < 5 || std::size_t(h.headerLength_) * 4 > packet.size())
    return std::nullopt;
  h.dscp_ = packet[1] >> 2;
  h.ecn_ = packet[1] & 0x03;
  h.totalLength_ = be16(packet, 2);
  if (h.totalLength_ < std::size_t(h.headerLength_) * 4) return std::nullopt;
  h.identification_ = be16(packet, 4);
  h.flags_ = packet[6] >> 5;
  h.fragmentOffset_ = be16(packet, 6) & 0x1fff;
  h.ttl_ = packet[8];
  h.ipProtocolRaw_ = packet[9];
  h.headerChecksum_ = be16(packet, 10);
  h.sourceAddressRaw_ = be32(packet, 12);
  h.destinationAddressRaw_ = be32(packet, 16);
  return h;
}

std::optional<IPv6Header> IPv6Header::fromPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() < 40 || (packet[0] >> 4) != 6) return std::nullopt;
  IPv6Header h;
  std::uint32_t first = be32(packet, 0);
  h.ipVersion = 6;
  h.trafficClass = static_cast<std::uint8_t>((first >> 20) & 0xff);
  h.flowLabel = first & 0xfffff;
  h.payloadLength = be16(packet, 4);
  h.ipProtocolRaw_ = packet[6];
  h.hopLimit = packet[7];
  h.sourceAddressRaw = {be64(packet, 8), be64(packet, 16)};
  h.destinationAddressRaw = {be64(packet, 24), be64(packet, 32)};
  return h;
}

}  // namespace corvantis
