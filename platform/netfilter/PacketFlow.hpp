#pragma once

// The flow a queued packet opens: its family, transport and the two endpoints, read from
// the IP and transport headers of an outgoing IPv4 or IPv6 packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct PacketFlow {
    int family = 0;   // AF_INET or AF_INET6
    int protocol = 0; // IPPROTO_TCP or IPPROTO_UDP
    std::array<std::uint8_t, 16> localAddress{};  // the first 4 bytes for IPv4
    std::array<std::uint8_t, 16> remoteAddress{};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;

    std::string localAddressText() const;
    std::string remoteAddressText() const;
    friend bool operator==(const PacketFlow&, const PacketFlow&) = default;
};

// Nothing for a packet that is not TCP or UDP over IPv4 or IPv6, a later fragment, or one
// whose headers are cut short or inconsistent. IPv6 extension headers are walked (hop-by-hop,
// routing, destination options, first fragment).
std::optional<PacketFlow> parsePacketFlow(const std::uint8_t* bytes, std::size_t length);

} // namespace platform
