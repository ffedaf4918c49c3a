#include "platform/openvpn/SocketFilterPacket.hpp"

#include <netinet/in.h>

#include <cstring>

namespace platform {

namespace {

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

struct Endpoints {
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint8_t protocol = 0;
};

// Reads an IPv4 TCP or UDP packet that fills exactly `length` bytes.
ChildDatagram parse(const std::uint8_t* bytes, std::size_t length, Endpoints& out) {
  if (length < 1 || (bytes[0] >> 4) != 4) return ChildDatagram::NotIPv4;
  if (length < 20) return ChildDatagram::Malformed;
  const std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
  if (headerLength < 20 || headerLength > length || read16(bytes + 2) != length) return ChildDatagram::Malformed;
  if ((read16(bytes + 6) & 0x3fff) != 0) return ChildDatagram::Fragment;  // more fragments, or an offset
  out.protocol = bytes[9];
  if (out.protocol != IPPROTO_TCP && out.protocol != IPPROTO_UDP) return ChildDatagram::NotTCPOrUDP;
  std::memcpy(&out.source, bytes + 12, 4);
  std::memcpy(&out.destination, bytes + 16, 4);
  const std::uint8_t* transport = bytes + headerLength;
  const std::size_t rest = length - headerLength;
  if (out.protocol == IPPROTO_UDP) {
    if (rest < 8 || read16(transport + 4) != rest) return ChildDatagram::Malformed;
  } else {
    if (rest < 20) return ChildDatagram::Malformed;
    const std::size_t offset = static_cast<std::size_t>(transport[12] >> 4) * 4;
    if (offset < 20 || offset > rest) return ChildDatagram::Malformed;
  }
  out.sourcePort = read16(transport);
  out.destinationPort = read16(transport + 2);
  // Port 0 is no endpoint; the adapter would reserve a random port for it.
  if (out.sourcePort == 0 || out.destinationPort == 0) return ChildDatagram::Malformed;
  return ChildDatagram::Send;
}

}  // namespace

ChildDatagramVerdict classifyChildDatagram(const std::uint8_t* bytes, std::size_t length, std::uint32_t localAddress,
                                           std::size_t mtu) {
  Endpoints endpoints;
  ChildDatagram verdict = parse(bytes, length, endpoints);
  if (verdict == ChildDatagram::Send && length > mtu) verdict = ChildDatagram::TooLong;
  if (verdict == ChildDatagram::Send && endpoints.source != localAddress) verdict = ChildDatagram::WrongSource;
  if (verdict != ChildDatagram::Send) return {verdict, {}};
  return {verdict, {endpoints.destination, endpoints.destinationPort, endpoints.sourcePort, endpoints.protocol}};
}

std::optional<SocketFilterFlow> tunnelPacketFlow(const std::uint8_t* bytes, std::size_t length,
                                                 std::uint32_t localAddress) {
  Endpoints endpoints;
  if (parse(bytes, length, endpoints) != ChildDatagram::Send || endpoints.destination != localAddress) return std::nullopt;
  return SocketFilterFlow{endpoints.source, endpoints.sourcePort, endpoints.destinationPort, endpoints.protocol};
}

}  // namespace platform
