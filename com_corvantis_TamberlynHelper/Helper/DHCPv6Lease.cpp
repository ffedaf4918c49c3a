/*
 * Reads a DHCPv6 reply from the environment dhcpcd gives its script and builds the reply and IPv6
 * state dictionaries from it. A reply needs a known interface but no address: one with just DNS
 * servers or search domains is valid, and the hook tells the two apart by the empty address list.
 * Search domains are held as text and encoded when the reply is built, with wireName serving both
 * as the check on reading and as the encoder.
 */
#include "com_corvantis_TamberlynHelper/Helper/DHCPv6Lease.hpp"

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "com_corvantis_TamberlynHelper/Helper/InterfaceRegistration.hpp"

#include <algorithm>

namespace tamberlyn::helper {

using corvantis::IPAddress;
using platform::PropertyList;

namespace {

// Far more than a reply carries; bounds what a hostile environment can make us hold.
constexpr std::size_t maximumListEntries = 32;

// Splits at spaces and skips the empty words between doubled ones. A name that is not set gives an
// empty list.
std::vector<std::string> words(const std::map<std::string, std::string>& environment, const std::string& name)
{
    std::vector<std::string> list;
    auto found = environment.find(name);
    if (found == environment.end()) return list;
    const std::string& text = found->second;
    std::size_t at = 0;
    while (at < text.size() && list.size() < maximumListEntries) {
        const auto end = std::min(text.find(' ', at), text.size());
        if (end > at) list.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return list;
}

// Eight groups of four digits and seven colons make 39 characters. The character set also keeps
// out a zone suffix such as "%tap0" and the form with a dotted IPv4 tail.
std::optional<IPAddress> ipv6(const std::string& text)
{
    // Only the hexadecimal form the client prints.
    if (text.empty() || text.size() > 39 || text.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos)
        return std::nullopt;
    return IPAddress::fromString(text, IPAddress::Family::IPv6);
}

// "new_dhcp6_ia_na<digits>_ia_addr<digits>", nothing after.
bool isLeasedAddressName(const std::string& name)
{
    static const std::string prefix = "new_dhcp6_ia_na", middle = "_ia_addr";
    if (!name.starts_with(prefix)) return false;
    // Moves the position past a run of digits and answers whether there was at least one.
    auto digits = [&](std::size_t& at) {
        const auto start = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
        return at > start;
    };
    std::size_t at = prefix.size();
    if (!digits(at) || name.compare(at, middle.size(), middle) != 0) return false;
    at += middle.size();
    // "new_dhcp6_ia_na1_ia_addr1" ends right after its digits and is taken; the same name with
    // "_pltime" behind it holds no address and is refused here.
    return digits(at) && at == name.size();
}

} // namespace

std::optional<DHCPv6Lease> DHCPv6Lease::fromClientEnvironment(const std::map<std::string, std::string>& environment)
{
    auto name = environment.find("interface");
    if (name == environment.end()) return std::nullopt;
    const auto serviceId = interfaceServiceId(name->second);
    if (!serviceId) return std::nullopt;
    DHCPv6Lease lease;
    lease.interface = name->second;
    lease.serviceId = *serviceId;
    // The map is ordered by name as text, so "addr10" comes before "addr2". The first address
    // found is the one whose prefix the hook waits for.
    for (const auto& [key, value] : environment) {
        if (lease.addresses.size() >= maximumListEntries) break;
        if (!isLeasedAddressName(key)) continue;
        auto address = ipv6(value);
        // An address listed twice is kept once, so it is added to the interface and published
        // once.
        if (address && std::find(lease.addresses.begin(), lease.addresses.end(), *address) == lease.addresses.end())
            lease.addresses.push_back(*address);
    }
    for (const auto& text : words(environment, "new_dhcp6_name_servers"))
        if (auto address = ipv6(text)) lease.dnsServers.push_back(*address);
    // The text is kept as the client wrote it, including a final dot; wireName drops that dot
    // again when encoding.
    for (const auto& text : words(environment, "new_dhcp6_domain_search"))
        if (wireName(text)) lease.searchDomains.push_back(text);
    return lease;
}

// Encodes a name as length-prefixed labels closed by a zero byte: "ab.c" becomes 2 a b 1 c 0. Any
// faulty label refuses the whole name. Non-ASCII characters go in as their UTF-8 bytes.
std::optional<std::vector<std::uint8_t>> DHCPv6Lease::wireName(const std::string& name)
{
    std::string text = name;
    // The client may print the root's dot.
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty() || !corvantis::unicode_text::isValidUTF8(text)) return std::nullopt;
    std::vector<std::uint8_t> wire;
    std::size_t at = 0;
    // The loop also runs when the position equals the size, so that a dot still left at the end
    // ("a.." after one is dropped) yields an empty label and is refused. After a proper last label
    // the position is one past the size.
    while (at <= text.size()) {
        const auto end = std::min(text.find('.', at), text.size());
        const auto length = end - at;
        if (length == 0 || length > 63) return std::nullopt;
        wire.push_back(static_cast<std::uint8_t>(length));
        for (std::size_t i = at; i < end; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x21 || c == 0x7F) return std::nullopt;
            wire.push_back(c);
        }
        at = end + 1;
    }
    wire.push_back(0);
    // The limit covers the length bytes and the closing zero too, not just the visible characters.
    if (wire.size() > 255) return std::nullopt;
    return wire;
}

std::string DHCPv6Lease::replyKey(const std::string& serviceId) { return "State:/Network/Service/" + serviceId + "/DHCPv6"; }

std::string DHCPv6Lease::ipv6Key(const std::string& serviceId) { return "State:/Network/Service/" + serviceId + "/IPv6"; }

PropertyList::Dictionary DHCPv6Lease::reply() const
{
    PropertyList::Dictionary reply;
    if (!dnsServers.empty()) {
        corvantis::Data bytes;
        for (const auto& address : dnsServers) {
            const auto data = address.data();
            bytes.insert(bytes.end(), data.begin(), data.end());
        }
        // All servers go into one data value, 16 bytes each, inside an array of one element.
        reply["Option_23"] = PropertyList::Array{PropertyList(bytes)};
    }
    if (!searchDomains.empty()) {
        corvantis::Data bytes;
        for (const auto& domain : searchDomains)
            if (const auto wire = wireName(domain)) bytes.insert(bytes.end(), wire->begin(), wire->end());
        if (!bytes.empty()) reply["Option_24"] = PropertyList::Array{PropertyList(bytes)};
    }
    return reply;
}

// Addresses and lengths are parallel lists. The 128 matches the length the hook uses on the
// interface, and "Addresses" is what it reads back to find the addresses to remove.
PropertyList::Dictionary DHCPv6Lease::ipv6State() const
{
    PropertyList::Array list, lengths;
    for (const auto& address : addresses) {
        list.push_back(PropertyList(address.description()));
        lengths.push_back(PropertyList(std::int64_t{128}));
    }
    return {{"Addresses", list}, {"PrefixLength", lengths}, {"InterfaceName", interface}, {"ConfigMethod", "Automatic"}};
}

} // namespace tamberlyn::helper
