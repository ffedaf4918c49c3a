#pragma once

// A DHCPv6 reply of the helper's DHCPv6 client on a TAP interface, read from what the client
// (dhcpcd) hands its script in the environment, and the dynamic-store values made of it: the
// reply under "State:/Network/Service/<id>/DHCPv6" with each option as a list of its bytes on
// the wire under "Option_<n>", and the service's IPv6 state with the leased addresses.
//
//   auto lease = DHCPv6Lease::fromClientEnvironment(environment);   // nothing: not a reply
//   store->setMultiple({{lease->replyKey(), lease->reply()}, {lease->ipv6Key(), lease->ipv6State()}}, {}, {});

#include "CorvantisCore/IP/IPAddress.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::helper {

struct DHCPv6Lease {
    std::string interface;
    std::string serviceId;
    // Empty for a stateless (information-only) reply.
    std::vector<corvantis::IPAddress> addresses;
    std::vector<corvantis::IPAddress> dnsServers;
    std::vector<std::string> searchDomains;

    // Nothing without a VPN interface name ("interface"). The leased addresses are the
    // "new_dhcp6_ia_na<i>_ia_addr<j>" entries, the servers "new_dhcp6_name_servers" and the
    // search list "new_dhcp6_domain_search", both separated by blanks; entries that are no
    // IPv6 address, or no name that fits a DNS name list, are left out.
    static std::optional<DHCPv6Lease> fromClientEnvironment(const std::map<std::string, std::string>& environment);

    static std::string replyKey(const std::string& serviceId);
    static std::string ipv6Key(const std::string& serviceId);
    std::string replyKey() const { return replyKey(serviceId); }
    std::string ipv6Key() const { return ipv6Key(serviceId); }

    // "Option_23" DNS servers (16 bytes each) and "Option_24" the search list in DNS wire form,
    // each a list of one byte string, present only when the server gave it.
    platform::PropertyList::Dictionary reply() const;
    // "Addresses", "PrefixLength" (128 each: the on-link prefix comes from the router),
    // "InterfaceName", "ConfigMethod" "Automatic".
    platform::PropertyList::Dictionary ipv6State() const;
    // A name in DNS wire form: labels of 1 to 63 bytes, 255 bytes at most; nothing for a name
    // that has none of that form or holds blanks or control characters.
    static std::optional<std::vector<std::uint8_t>> wireName(const std::string& name);
};

} // namespace tamberlyn::helper
