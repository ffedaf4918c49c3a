/*
 * Reads a DHCPv4 lease from the client's environment and turns it into the two dictionaries the
 * hook publishes. Reading is strict about what the lease depends on (interface, address, a mask if
 * there is one) and lenient about the rest, where unusable values are dropped. The prefix length
 * is the one stored form of the mask; the dotted form is computed from it whenever a dictionary is
 * built. The "Addresses" and "SubnetMasks" written here are parsed again at the next event, so
 * their text form must remain one that prefixLengthOfMask accepts.
 */
#include "com_corvantis_TamberlynHelper/Helper/DHCPLease.hpp"

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "com_corvantis_TamberlynHelper/Helper/InterfaceRegistration.hpp"

#include <charconv>

namespace tamberlyn::helper {

using corvantis::IPAddress;
using platform::PropertyList;

namespace {

// An option holds at most 255 bytes: 63 IPv4 addresses.
constexpr std::size_t maximumListEntries = 63;

// An empty variable counts as one that is not set, so the callers need a single test.
std::optional<std::string> valueOf(const std::map<std::string, std::string>& environment, const std::string& name)
{
    auto found = environment.find(name);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

std::optional<IPAddress> ipv4(const std::string& text)
{
    // Only the dotted quad the client prints; no other spellings.
    if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    return IPAddress::fromString(text, IPAddress::Family::IPv4);
}

std::vector<IPAddress> ipv4List(const std::map<std::string, std::string>& environment, const std::string& name)
{
    std::vector<IPAddress> list;
    const auto text = valueOf(environment, name);
    if (!text) return list;
    std::size_t at = 0;
    while (at < text->size() && list.size() < maximumListEntries) {
        const auto end = std::min(text->find(' ', at), text->size());
        if (auto address = ipv4(text->substr(at, end - at))) list.push_back(*address);
        at = end + 1;
    }
    return list;
}

std::optional<unsigned> prefixOfMask(const IPAddress& mask)
{
    std::uint32_t bits = 0;
    for (auto byte : mask.addr()) bits = (bits << 8) | byte;
    unsigned length = 0;
    while (length < 32 && (bits & (0x80000000u >> length))) ++length;
    // Contiguous ones only.
    if (length < 32 && (bits << length) != 0) return std::nullopt;
    return length;
}

bool plainName(const std::string& text)
{
    if (text.empty() || text.size() > 255 || !corvantis::unicode_text::isValidUTF8(text)) return false;
    // The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and above,
    // pass; as signed values they would fall below 0x21.
    for (unsigned char c : text)
        if (c < 0x21 || c == 0x7F) return false;
    return true;
}

corvantis::Data bytesOf(const std::vector<IPAddress>& list)
{
    corvantis::Data bytes;
    for (const auto& address : list) {
        const auto data = address.data();
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    return bytes;
}

} // namespace

std::optional<DHCPLease> DHCPLease::fromClientEnvironment(const std::map<std::string, std::string>& environment)
{
    const auto interface = valueOf(environment, "interface");
    if (!interface) return std::nullopt;
    auto serviceId = interfaceServiceId(*interface);
    const auto ip = valueOf(environment, "ip");
    std::optional<IPAddress> address = ip ? ipv4(*ip) : std::nullopt;
    if (!serviceId || !address) return std::nullopt;
    DHCPLease lease;
    lease.interface = *interface;
    lease.serviceId = *serviceId;
    lease.address = *address;
    // Without a mask the length stays at 32, a lone host; a mask that cannot be read discards the
    // whole lease.
    if (const auto subnet = valueOf(environment, "subnet")) {
        const auto length = prefixLengthOfMask(*subnet);
        if (!length) return std::nullopt;
        lease.prefixLength = *length;
    }
    lease.routers = ipv4List(environment, "router");
    lease.dnsServers = ipv4List(environment, "dns");
    lease.winsServers = ipv4List(environment, "wins");
    if (auto domain = valueOf(environment, "domain"); domain && plainName(*domain)) lease.domain = *domain;
    if (const auto seconds = valueOf(environment, "lease")) {
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(seconds->data(), seconds->data() + seconds->size(), value);
        // The number must fill the text: "3600s" stops early and "4294967296" overflows, and both
        // leave the lease time unset.
        if (error == std::errc() && end == seconds->data() + seconds->size()) lease.leaseSeconds = value;
    }
    if (const auto server = valueOf(environment, "serverid")) lease.serverIdentifier = ipv4(*server);
    return lease;
}

std::optional<unsigned> DHCPLease::prefixLengthOfMask(const std::string& mask)
{
    const auto address = ipv4(mask);
    return address ? prefixOfMask(*address) : std::nullopt;
}

// The keys need just the service's id, so "deconfig" can remove them without having a lease.
std::string DHCPLease::replyKey(const std::string& serviceId) { return "State:/Network/Service/" + serviceId + "/DHCP"; }

std::string DHCPLease::ipv4Key(const std::string& serviceId) { return "State:/Network/Service/" + serviceId + "/IPv4"; }

std::string DHCPLease::subnetMask() const
{
    // Length 0 is treated apart because shifting 32 bits by 32 is undefined. Length 20 gives
    // 0xFFFFF000, that is 255.255.240.0.
    const std::uint32_t bits = prefixLength == 0 ? 0 : 0xFFFFFFFFu << (32 - prefixLength);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                                   static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    return IPAddress::fromBytes(bytes, IPAddress::Family::IPv4)->description();
}

PropertyList::Dictionary DHCPLease::reply() const
{
    PropertyList::Dictionary reply;
    // Written on every call; for a lease without a subnet it holds 255.255.255.255.
    reply["Option_1"] = bytesOf({*IPAddress::fromString(subnetMask(), IPAddress::Family::IPv4)});
    if (!routers.empty()) reply["Option_3"] = bytesOf(routers);
    if (!dnsServers.empty()) reply["Option_6"] = bytesOf(dnsServers);
    if (domain) reply["Option_15"] = corvantis::Data(domain->begin(), domain->end());
    if (!winsServers.empty()) reply["Option_44"] = bytesOf(winsServers);
    // Highest byte first, as on the wire: 3600 seconds become 00 00 0E 10.
    if (leaseSeconds)
        reply["Option_51"] = corvantis::Data{static_cast<std::uint8_t>(*leaseSeconds >> 24), static_cast<std::uint8_t>(*leaseSeconds >> 16),
                                             static_cast<std::uint8_t>(*leaseSeconds >> 8), static_cast<std::uint8_t>(*leaseSeconds)};
    if (serverIdentifier) reply["Option_54"] = bytesOf({*serverIdentifier});
    return reply;
}

PropertyList::Dictionary DHCPLease::ipv4State() const
{
    PropertyList::Dictionary state{{"Addresses", PropertyList::Array{PropertyList(address.description())}},
                                   {"SubnetMasks", PropertyList::Array{PropertyList(subnetMask())}},
                                   {"InterfaceName", interface},
                                   {"ConfigMethod", "DHCP"}};
    // The state has room for one router, so the first is taken; the full list is in "Option_3".
    if (!routers.empty()) state["Router"] = routers.front().description();
    return state;
}

} // namespace tamberlyn::helper
