#include "platform/netfilter/PacketFlow.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <vector>

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ipv4(std::uint8_t protocol, const Bytes& transport, std::uint16_t fragment = 0, std::uint8_t ihl = 5)
{
    // A header length field below 5 still comes with the 20 bytes a header has.
    Bytes packet(std::max<std::size_t>(ihl * 4u, 20), 0);
    packet[0] = static_cast<std::uint8_t>(0x40 | ihl);
    const auto total = static_cast<std::uint16_t>(packet.size() + transport.size());
    packet[2] = total >> 8;
    packet[3] = total & 0xff;
    packet[6] = fragment >> 8;
    packet[7] = fragment & 0xff;
    packet[8] = 64;
    packet[9] = protocol;
    const std::uint8_t addresses[] = {192, 0, 2, 10, 203, 0, 113, 1};
    std::copy(std::begin(addresses), std::end(addresses), packet.begin() + 12);
    packet.insert(packet.end(), transport.begin(), transport.end());
    return packet;
}

Bytes ipv6(std::uint8_t next, const Bytes& rest)
{
    Bytes packet(40, 0);
    packet[0] = 0x60;
    packet[4] = static_cast<std::uint8_t>(rest.size() >> 8);
    packet[5] = rest.size() & 0xff;
    packet[6] = next;
    packet[7] = 64;
    packet[8] = 0x20, packet[9] = 0x01, packet[10] = 0x0d, packet[11] = 0xb8, packet[23] = 0x05;
    packet[24] = 0x20, packet[25] = 0x01, packet[26] = 0x0d, packet[27] = 0xb8, packet[39] = 0x09;
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
}

// Ports 41000 -> 443.
Bytes tcp(std::uint8_t dataOffsetWords = 5)
{
    Bytes header(dataOffsetWords * 4u, 0);
    header[0] = 0xa0, header[1] = 0x28, header[2] = 0x01, header[3] = 0xbb;
    header[12] = static_cast<std::uint8_t>(dataOffsetWords << 4);
    header[13] = 0x02;
    return header;
}

// Ports 5353 -> 53.
Bytes udp() { return {0x14, 0xe9, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00}; }

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PacketFlow, ReadsTheEndpointsOfTCPAndUDPOverBothFamilies)
{
    struct Case {
        const char* name;
        Bytes packet;
        int family;
        int protocol;
        const char* local;
        std::uint16_t localPort;
        const char* remote;
        std::uint16_t remotePort;
    };
    const Bytes hopByHop = {IPPROTO_UDP, 0, 1, 4, 0, 0, 0, 0};
    const Bytes firstFragment = {IPPROTO_TCP, 0, 0x00, 0x01, 0, 0, 0, 1};
    const Case cases[] = {
        {"IPv4 TCP", ipv4(IPPROTO_TCP, tcp()), AF_INET, IPPROTO_TCP, "192.0.2.10", 41000, "203.0.113.1", 443},
        {"IPv4 UDP", ipv4(IPPROTO_UDP, udp()), AF_INET, IPPROTO_UDP, "192.0.2.10", 5353, "203.0.113.1", 53},
        {"IPv4 with options", ipv4(IPPROTO_TCP, tcp(8), 0, 7), AF_INET, IPPROTO_TCP, "192.0.2.10", 41000, "203.0.113.1", 443},
        {"IPv4 first fragment", ipv4(IPPROTO_UDP, udp(), 0x2000), AF_INET, IPPROTO_UDP, "192.0.2.10", 5353, "203.0.113.1", 53},
        {"IPv6 TCP", ipv6(IPPROTO_TCP, tcp()), AF_INET6, IPPROTO_TCP, "2001:db8::5", 41000, "2001:db8::9", 443},
        {"IPv6 hop-by-hop then UDP", ipv6(IPPROTO_HOPOPTS, concat(hopByHop, udp())), AF_INET6, IPPROTO_UDP,
         "2001:db8::5", 5353, "2001:db8::9", 53},
        {"IPv6 first fragment", ipv6(IPPROTO_FRAGMENT, concat(firstFragment, tcp())), AF_INET6, IPPROTO_TCP,
         "2001:db8::5", 41000, "2001:db8::9", 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = parsePacketFlow(c.packet.data(), c.packet.size());
        ASSERT_TRUE(flow);
        EXPECT_EQ(flow->family, c.family);
        EXPECT_EQ(flow->protocol, c.protocol);
        EXPECT_EQ(flow->localAddressText(), c.local);
        EXPECT_EQ(flow->localPort, c.localPort);
        EXPECT_EQ(flow->remoteAddressText(), c.remote);
        EXPECT_EQ(flow->remotePort, c.remotePort);
    }
}

TEST(PacketFlow, RefusesWhatIsNoWholeTCPOrUDPHeader)
{
    auto cut = [](Bytes packet, std::size_t size) {
        packet.resize(size);
        return packet;
    };
    auto withTotal = [](Bytes packet, std::uint16_t total) {
        packet[2] = total >> 8;
        packet[3] = total & 0xff;
        return packet;
    };
    const Bytes icmp = {8, 0, 0, 0, 0, 1, 0, 1};
    const Bytes routing = {IPPROTO_TCP, 200, 0, 0, 0, 0, 0, 0};
    const Bytes laterFragment = {IPPROTO_TCP, 0, 0x00, 0x08, 0, 0, 0, 1};
    Bytes badOffset = tcp();
    badOffset[12] = 0x40; // 16 bytes: shorter than the header itself
    struct Case {
        const char* name;
        Bytes packet;
    };
    const Case cases[] = {
        {"empty", {}},
        {"ICMP", ipv4(IPPROTO_ICMP, icmp)},
        {"ICMPv6", ipv6(IPPROTO_ICMPV6, icmp)},
        {"version 5", [] { auto p = ipv4(IPPROTO_TCP, tcp()); p[0] = 0x55; return p; }()},
        {"IPv4 header length below 20", ipv4(IPPROTO_TCP, tcp(), 0, 4)},
        {"IPv4 later fragment", ipv4(IPPROTO_TCP, tcp(), 0x00b9)},
        {"IPv4 total beyond the bytes", withTotal(ipv4(IPPROTO_TCP, tcp()), 400)},
        {"IPv4 total inside the header", withTotal(ipv4(IPPROTO_TCP, tcp()), 12)},
        {"IPv4 TCP header cut", cut(ipv4(IPPROTO_TCP, tcp()), 30)},
        {"IPv4 UDP total cuts the header", withTotal(ipv4(IPPROTO_UDP, udp()), 24)},
        {"TCP data offset too small", ipv4(IPPROTO_TCP, badOffset)},
        {"TCP data offset past the packet", [] { auto t = tcp(); t[12] = 0xf0; return ipv4(IPPROTO_TCP, t); }()},
        {"IPv6 header cut", cut(ipv6(IPPROTO_TCP, tcp()), 39)},
        {"IPv6 payload length beyond the bytes", cut(ipv6(IPPROTO_TCP, tcp()), 50)},
        {"IPv6 extension header past the payload", ipv6(IPPROTO_ROUTING, concat(routing, tcp()))},
        {"IPv6 later fragment", ipv6(IPPROTO_FRAGMENT, concat(laterFragment, tcp()))},
        {"IPv6 no next header", ipv6(59, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsePacketFlow(c.packet.data(), c.packet.size()), std::nullopt);
    }
}

} // namespace
} // namespace platform
