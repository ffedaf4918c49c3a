/*
 * Builds 6-byte Ethernet addresses from text, from random bytes or from the machine's interfaces,
 * and prints them in one fixed form. Interface lookups run in two stages: the link-level names are
 * collected first, then each name is resolved through etherAddressForInterface, which filters out
 * links without a usable address. The functions that can fail return nothing instead of a zero
 * address.
 */
#include "helper-networking/Addresses/KREtherAddress.hpp"

#include "helper-networking/Platform/KRRandom.hpp"
#include "platform/net/Netlink.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/ether.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace kr {

std::optional<KREtherAddress> KREtherAddress::etherAddressWithAddress(const std::optional<std::string>& text)
{
    KREtherAddress address;
    if (!address.setAddress(text)) return std::nullopt;
    return address;
}

// Bits 0 and 1 of the first byte are fixed and the other 46 bits stay random; a drawn first byte
// of 0xff, for example, becomes 0xfe.
KREtherAddress KREtherAddress::etherAddressWithRandomLocalAddress()
{
    KREtherAddress address;
    auto bytes = KRRandom::randomBytes(6);
    std::copy(bytes.begin(), bytes.end(), address.addr_.begin());
    // Unicast, locally administered.
    address.addr_[0] = static_cast<std::uint8_t>((address.addr_[0] & 252) | 2);
    return address;
}

std::optional<KREtherAddress> KREtherAddress::etherAddressForInterface(const std::string& name)
{
    if (name.empty() || if_nametoindex(name.c_str()) == 0) return std::nullopt;
    auto link = platform::linkByName(name);
    // The size check guards the copy below, which writes into a 6-byte array; some link types have
    // longer hardware addresses.
    if (!link || link->hardwareAddress.size() != 6) return std::nullopt;
    KREtherAddress address;
    std::copy(link->hardwareAddress.begin(), link->hardwareAddress.end(), address.addr_.begin());
    // An all-zero address, as the loopback interface reports, identifies no card and counts as
    // none.
    if (address.address() == "00:00:00:00:00:00") return std::nullopt;
    return address;
}

namespace {

// The link-level entries of the interface list, in its order.
std::vector<std::string> linkLevelInterfaceNames()
{
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return names;
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read. The names are copied into strings because freeifaddrs releases the list.
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_PACKET && entry->ifa_name) names.push_back(entry->ifa_name);
    freeifaddrs(list);
    return names;
}

} // namespace

std::optional<KREtherAddress> KREtherAddress::etherAddressWithFirstInterface()
{
    for (const auto& name : linkLevelInterfaceNames())
        if (auto address = etherAddressForInterface(name)) return address;
    return std::nullopt;
}

// Keeps interface order and does not remove duplicates: interfaces that share a hardware address
// each add an entry.
std::vector<KREtherAddress> KREtherAddress::systemEtherAddresses()
{
    std::vector<KREtherAddress> addresses;
    for (const auto& name : linkLevelInterfaceNames())
        if (auto address = etherAddressForInterface(name)) addresses.push_back(*address);
    return addresses;
}

bool KREtherAddress::setAddress(const std::optional<std::string>& text)
{
    if (!text) return false;
    // Parsing goes into a temporary, so text that does not parse leaves the stored address
    // untouched.
    ether_addr parsed{};
    if (!ether_aton_r(text->c_str(), &parsed)) return false;
    std::memcpy(addr_.data(), parsed.ether_addr_octet, 6);
    return true;
}

std::string KREtherAddress::address() const
{
    // Six two-digit fields and five colons take 17 characters, plus the terminator. Output is
    // padded lower case, so "2:0:A:b:c:d" reads back as "02:00:0a:0b:0c:0d".
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", addr_[0], addr_[1], addr_[2], addr_[3],
                  addr_[4], addr_[5]);
    return text;
}

} // namespace kr
