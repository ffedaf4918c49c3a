#include "platform/openvpn/SocketFilterPacket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t address(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

void put16(Bytes& b, std::size_t at, std::uint16_t value) {
  b[at] = static_cast<std::uint8_t>(value >> 8);
  b[at + 1] = static_cast<std::uint8_t>(value);
}

// An IPv4 packet from 10.232.0.2:50000 to 1.1.1.1:443 with the given payload size.
Bytes packet(std::uint8_t protocol, std::size_t payload = 4) {
  const std::size_t transport = protocol == IPPROTO_TCP ? 20 : 8;
  Bytes b(20 + transport + payload, 0);
  b[0] = 0x45;
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  put16(b, 6, 0x4000);  // don't fragment
  b[8] = 64;
  b[9] = protocol;
  const std::uint32_t source = address("10.232.0.2"), destination = address("1.1.1.1");
  std::memcpy(&b[12], &source, 4);
  std::memcpy(&b[16], &destination, 4);
  put16(b, 20, 50000);
  put16(b, 22, 443);
  if (protocol == IPPROTO_UDP) put16(b, 24, static_cast<std::uint16_t>(transport + payload));
  if (protocol == IPPROTO_TCP) b[32] = 0x50;
  return b;
}

const std::uint32_t kLocal = address("10.232.0.2");
constexpr std::size_t kMTU = 1500;

TEST(SocketFilterPacket, ChildDatagramsAreSentOnlyWhenTheyAreWholeIPv4TCPOrUDPFromTheDevice) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    ChildDatagram verdict;
  } cases[] = {
      {"TCP", [] { return packet(IPPROTO_TCP); }, ChildDatagram::Send},
      {"UDP", [] { return packet(IPPROTO_UDP); }, ChildDatagram::Send},
      {"TCP with options", [] {
         Bytes b = packet(IPPROTO_TCP, 12);
         b[32] = 0x80;  // 32-byte header: the payload holds the options
         return b;
       }, ChildDatagram::Send},
      {"IP options", [] {
         Bytes b = packet(IPPROTO_UDP);
         b.insert(b.begin() + 20, 4, 1);
         b[0] = 0x46;
         put16(b, 2, static_cast<std::uint16_t>(b.size()));
         return b;
       }, ChildDatagram::Send},
      {"exactly the MTU", [] { return packet(IPPROTO_UDP, kMTU - 28); }, ChildDatagram::Send},
      {"one byte over the MTU", [] { return packet(IPPROTO_UDP, kMTU - 27); }, ChildDatagram::TooLong},
      {"empty", [] { return Bytes{}; }, ChildDatagram::NotIPv4},
      {"IPv6", [] {
         Bytes b(60, 0);
         b[0] = 0x60;
         b[6] = IPPROTO_TCP;
         return b;
       }, ChildDatagram::NotIPv4},
      {"header cut short", [] {
         Bytes b = packet(IPPROTO_TCP);
         b.resize(19);
         return b;
       }, ChildDatagram::Malformed},
      {"IHL below 5", [] {
         Bytes b = packet(IPPROTO_UDP);
         b[0] = 0x44;
         return b;
       }, ChildDatagram::Malformed},
      {"IHL past the end", [] {
         Bytes b = packet(IPPROTO_UDP, 0);
         b[0] = 0x4f;
         return b;
       }, ChildDatagram::Malformed},
      {"total length longer than the datagram", [] {
         Bytes b = packet(IPPROTO_UDP);
         put16(b, 2, static_cast<std::uint16_t>(b.size() + 1));
         return b;
       }, ChildDatagram::Malformed},
      {"two packets in one datagram", [] {
         Bytes b = packet(IPPROTO_UDP), second = packet(IPPROTO_UDP);
         b.insert(b.end(), second.begin(), second.end());
         return b;
       }, ChildDatagram::Malformed},
      {"TCP header cut short", [] {
         Bytes b = packet(IPPROTO_TCP, 0);
         b.resize(39);
         put16(b, 2, 39);
         return b;
       }, ChildDatagram::Malformed},
      {"TCP data offset past the end", [] {
         Bytes b = packet(IPPROTO_TCP, 4);
         b[32] = 0x70;
         return b;
       }, ChildDatagram::Malformed},
      {"TCP data offset below 5", [] {
         Bytes b = packet(IPPROTO_TCP);
         b[32] = 0x40;
         return b;
       }, ChildDatagram::Malformed},
      {"UDP length disagrees", [] {
         Bytes b = packet(IPPROTO_UDP);
         put16(b, 24, 9);
         return b;
       }, ChildDatagram::Malformed},
      {"local port 0", [] {
         Bytes b = packet(IPPROTO_TCP);
         put16(b, 20, 0);
         return b;
       }, ChildDatagram::Malformed},
      {"remote port 0", [] {
         Bytes b = packet(IPPROTO_UDP);
         put16(b, 22, 0);
         return b;
       }, ChildDatagram::Malformed},
      {"first fragment", [] {
         Bytes b = packet(IPPROTO_UDP);
         put16(b, 6, 0x2000);
         return b;
       }, ChildDatagram::Fragment},
      {"later fragment", [] {
         Bytes b = packet(IPPROTO_UDP);
         put16(b, 6, 0x0004);
         return b;
       }, ChildDatagram::Fragment},
      {"ICMP", [] { return packet(IPPROTO_ICMP); }, ChildDatagram::NotTCPOrUDP},
      {"another source", [] {
         Bytes b = packet(IPPROTO_TCP);
         b[15] = 3;
         return b;
       }, ChildDatagram::WrongSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.make();
    const auto result = classifyChildDatagram(bytes.data(), bytes.size(), kLocal, kMTU);
    EXPECT_EQ(result.verdict, c.verdict);
    if (c.verdict == ChildDatagram::Send) {
      EXPECT_EQ(result.flow.remoteAddress, address("1.1.1.1"));
      EXPECT_EQ(result.flow.remotePort, 443);
      EXPECT_EQ(result.flow.localPort, 50000);
      EXPECT_EQ(result.flow.protocol, bytes[9]);
    }
  }
}

TEST(SocketFilterPacket, TunnelPacketsNameTheChildsFlowFromTheOtherSide) {
  // The answer to the child's UDP packet: 1.1.1.1:443 to 10.232.0.2:50000.
  Bytes reply = packet(IPPROTO_UDP);
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
  const Bytes request = packet(IPPROTO_UDP);
  const auto sent = classifyChildDatagram(request.data(), request.size(), kLocal, kMTU);
  auto flow = tunnelPacketFlow(reply.data(), reply.size(), kLocal);
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(*flow, sent.flow);

  // Not for the device's address, or not a packet of any flow.
  EXPECT_FALSE(tunnelPacketFlow(reply.data(), reply.size(), address("10.232.0.3")));
  Bytes icmp = packet(IPPROTO_ICMP);
  std::swap_ranges(icmp.begin() + 12, icmp.begin() + 16, icmp.begin() + 16);
  EXPECT_FALSE(tunnelPacketFlow(icmp.data(), icmp.size(), kLocal));
  EXPECT_FALSE(tunnelPacketFlow(reply.data(), reply.size() - 1, kLocal));
}

}  // namespace
}  // namespace platform
