/*
 * Reads the endpoints and the transport protocol out of a raw IP packet, or gives nothing when the
 * packet is malformed, is a later fragment or carries neither TCP nor UDP. parsePacketFlow chooses
 * the parser by IP version; each parser checks lengths before it reads and ends in readPorts,
 * which checks the transport header. Source becomes local and destination remote, so the result
 * describes an outbound packet.
 */
#include "platform/netfilter/PacketFlow.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

namespace {

// Network byte order, high byte first: 0x01 0xbb gives 443.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// For AF_INET only the first four bytes count. A family that inet_ntop does not know gives an
// empty string.
std::string addressText(int family, const std::array<std::uint8_t, 16>& bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes.data(), text, sizeof text)) return {};
    return text;
}

// The transport header's ports, when the header is whole enough to hold them.
bool readPorts(PacketFlow& flow, const std::uint8_t* transport, std::size_t remaining)
{
    const std::size_t needed = flow.protocol == IPPROTO_TCP ? 20 : 8;
    if (remaining < needed) return false;
    if (flow.protocol == IPPROTO_TCP) {
        const std::size_t offset = static_cast<std::size_t>(transport[12] >> 4) * 4;
        // Callers find the payload by this offset without checking it again, so it must cover the
        // fixed header and stay within the packet.
        if (offset < 20 || offset > remaining) return false;
    }
    flow.localPort = get16(transport);
    flow.remotePort = get16(transport + 2);
    return true;
}

std::optional<PacketFlow> parseIPv4(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 20) return std::nullopt;
    const std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
    const std::size_t totalLength = get16(bytes + 2);
    // The buffer may be longer than the datagram but not shorter; what follows uses totalLength,
    // so trailing bytes are never taken for the transport header.
    if (headerLength < 20 || totalLength < headerLength || totalLength > length) return std::nullopt;
    // A later fragment carries no transport header.
    if ((get16(bytes + 6) & 0x1fff) != 0) return std::nullopt;
    PacketFlow flow;
    flow.family = AF_INET;
    flow.protocol = bytes[9];
    if (flow.protocol != IPPROTO_TCP && flow.protocol != IPPROTO_UDP) return std::nullopt;
    std::copy(bytes + 12, bytes + 16, flow.localAddress.begin());
    std::copy(bytes + 16, bytes + 20, flow.remoteAddress.begin());
    if (!readPorts(flow, bytes + headerLength, totalLength - headerLength)) return std::nullopt;
    return flow;
}

std::optional<PacketFlow> parseIPv6(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 40) return std::nullopt;
    // The length field leaves out the fixed header: a value of 20 puts the end at byte 60.
    const std::size_t end = 40 + static_cast<std::size_t>(get16(bytes + 4));
    if (end > length) return std::nullopt;
    PacketFlow flow;
    flow.family = AF_INET6;
    std::copy(bytes + 8, bytes + 24, flow.localAddress.begin());
    std::copy(bytes + 24, bytes + 40, flow.remoteAddress.begin());
    std::uint8_t next = bytes[6];
    std::size_t offset = 40;
    // Each extension header is at least 8 bytes, so the walk ends within the packet.
    for (;;) {
        if (next == IPPROTO_TCP || next == IPPROTO_UDP) break;
        if (next != IPPROTO_HOPOPTS && next != IPPROTO_ROUTING && next != IPPROTO_DSTOPTS &&
            next != IPPROTO_FRAGMENT)
            return std::nullopt;
        if (end - offset < 8) return std::nullopt;
        const std::uint8_t* header = bytes + offset;
        std::size_t size;
        if (next == IPPROTO_FRAGMENT) {
            // The upper 13 bits are the fragment offset. A first fragment has offset 0 and passes,
            // as it still holds the transport header.
            if ((get16(header + 2) & 0xfff8) != 0) return std::nullopt;
            size = 8;
        } else {
            // The length byte counts 8-byte units after the first: 0 means 8 bytes, 1 means 16.
            size = (static_cast<std::size_t>(header[1]) + 1) * 8;
        }
        // Keeps offset from passing end, so the unsigned subtraction end - offset cannot wrap.
        if (size > end - offset) return std::nullopt;
        next = header[0];
        offset += size;
    }
    flow.protocol = next;
    if (!readPorts(flow, bytes + offset, end - offset)) return std::nullopt;
    return flow;
}

} // namespace

std::string PacketFlow::localAddressText() const { return addressText(family, localAddress); }
std::string PacketFlow::remoteAddressText() const { return addressText(family, remoteAddress); }

std::optional<PacketFlow> parsePacketFlow(const std::uint8_t* bytes, std::size_t length)
{
    if (!bytes || length < 1) return std::nullopt;
    switch (bytes[0] >> 4) {
    case 4: return parseIPv4(bytes, length);
    case 6: return parseIPv6(bytes, length);
    default: return std::nullopt;
    }
}

} // namespace platform
