#pragma once

// The IP packets of a socket filter: which datagrams from the web-request child may go into
// the tunnel, and which flow a packet from the tunnel belongs to. The child is not trusted:
// whatever it writes is checked here before the adapter, which is root, sends it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

// One of the child's connections as the tunnel sees it; addresses in network byte order,
// ports in host byte order.
struct SocketFilterFlow {
  std::uint32_t remoteAddress = 0;
  std::uint16_t remotePort = 0;
  std::uint16_t localPort = 0;
  std::uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  friend auto operator<=>(const SocketFilterFlow&, const SocketFilterFlow&) = default;
};

enum class ChildDatagram {
  Send,         // a packet of the flow returned with it
  NotIPv4,      // the child's stack speaks IPv4 only
  Malformed,    // cut short, or headers that do not add up
  TooLong,      // longer than the device's MTU
  Fragment,     // the tunnel's rules cannot see the ports of a fragment
  NotTCPOrUDP,
  WrongSource,  // not from the device's own address
};

struct ChildDatagramVerdict {
  ChildDatagram verdict = ChildDatagram::Malformed;
  SocketFilterFlow flow;
};

// A datagram the child wrote: one whole IPv4 packet of TCP or UDP from localAddress (network
// byte order) that fits mtu, or the reason it is dropped.
ChildDatagramVerdict classifyChildDatagram(const std::uint8_t* bytes, std::size_t length, std::uint32_t localAddress,
                                           std::size_t mtu);

// The flow of a packet that came out of the tunnel for localAddress; nothing for any packet
// a flow of the child could not have sent.
std::optional<SocketFilterFlow> tunnelPacketFlow(const std::uint8_t* bytes, std::size_t length,
                                                 std::uint32_t localAddress);

}  // namespace platform
