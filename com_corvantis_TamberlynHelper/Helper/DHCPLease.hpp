#pragma once

// A lease of the helper's DHCP client on a TAP interface, read from what the client (busybox
// udhcpc) hands its script in the environment, and the dynamic-store values made of it: the
// reply under "State:/Network/Service/<id>/DHCP" with each option's bytes as "Option_<n>", and
// the service's IPv4 state, whose arrival tells the application that DHCP has finished.
//
//   auto lease = DHCPLease::fromClientEnvironment(environment);   // nothing: not a lease
//   store->setMultiple({{lease->replyKey(), lease->reply()}, {lease->ipv4Key(), lease->ipv4State()}}, {}, {});

#include "CorvantisCore/IP/IPAddress.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::helper {

struct DHCPLease {
    std::string interface;
    std::string serviceId;
    corvantis::IPAddress address = *corvantis::IPAddress::fromString("0.0.0.0", corvantis::IPAddress::Family::IPv4);
    unsigned prefixLength = 32;
    std::vector<corvantis::IPAddress> routers;
    std::vector<corvantis::IPAddress> dnsServers;
    std::vector<corvantis::IPAddress> winsServers;
    std::optional<std::string> domain;
    std::optional<std::uint32_t> leaseSeconds;
    std::optional<corvantis::IPAddress> serverIdentifier;

    // Nothing without a VPN interface name ("interface") and an IPv4 address ("ip"), or with a
    // subnet mask ("subnet") that is not one. Entries of the lists ("router", "dns", "wins")
    // that are no IPv4 address, and a domain that is no plain UTF-8 name, are left out.
    static std::optional<DHCPLease> fromClientEnvironment(const std::map<std::string, std::string>& environment);

    static std::string replyKey(const std::string& serviceId);
    static std::string ipv4Key(const std::string& serviceId);
    std::string replyKey() const { return replyKey(serviceId); }
    std::string ipv4Key() const { return ipv4Key(serviceId); }

    // "Option_1" mask, "Option_3" routers, "Option_6" DNS servers, "Option_15" domain,
    // "Option_44" NetBIOS name servers, "Option_51" lease time, "Option_54" server: each as
    // the option's bytes on the wire, present only when the server gave it.
    platform::PropertyList::Dictionary reply() const;
    // "Addresses", "SubnetMasks", "Router" (when given), "InterfaceName", "ConfigMethod" "DHCP".
    platform::PropertyList::Dictionary ipv4State() const;
    std::string subnetMask() const;
    // The prefix length of a dotted subnet mask; nothing for text that is no contiguous mask.
    static std::optional<unsigned> prefixLengthOfMask(const std::string& mask);
};

} // namespace tamberlyn::helper
