/*
 * Pairs a value type for one route with a class of static functions that read and change the
 * system table in terms of it. A KRRoute is filled by its init functions and setters, or from a
 * kernel entry by KRRoutingTable::routeEntry. The table class holds no data, so the routes it
 * returns are copies from the moment of the call, and changing one does nothing to the system
 * until it goes to addRoute or removeRoute.
 */
#pragma once

// One route of the system table, and class operations over the table: read it, find the routes
// for an address, add and delete routes with the route tool ("/sbin/route", our shim).
//
// Linux has no interface-scoped routes: a route read from the kernel is never scoped, and a
// cloned route is one the kernel cached (RTM_F_CLONED).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper-networking/Addresses/KRIPAddress.hpp"

namespace platform {
// The declaration is enough here because routeEntry takes the entry by reference; code that builds
// or reads an entry needs platform/net/Netlink.hpp.
struct RouteEntry;
}

namespace kr {

// A default-made route is empty and invalid. The init functions do not report refused input, so
// callers find out through isValid.
class KRRoute {
public:
    KRRoute() = default;
    static KRRoute initWithNetwork(const KRIPNetwork& network, const KRIPAddress& gateway);
    static KRRoute initWithAddress(const std::string& address, const std::string& mask, const std::string& gateway);
    // The type of the second argument selects the form: mask text for IPv4, a prefix number for
    // IPv6.
    static KRRoute initWithAddress(const std::string& address, std::int64_t prefix, const std::string& gateway);
    static KRRoute initWithNetworkInterface(const KRIPNetwork& network, const std::string& interface);
    // The gateway text is stored as it stands and never parsed; a real next hop has to be passed
    // as a KRIPAddress.
    static KRRoute initWithNetwork(const KRIPNetwork& network, const std::string& linkLocalGateway,
                                   const std::string& interface);
    static KRRoute initWithNetwork(const KRIPNetwork& network, const KRIPAddress& gateway,
                                   const std::optional<std::string>& interface);
    static KRRoute initWithAddressInterface(const std::string& address, const std::string& mask,
                                            const std::string& interface);
    static KRRoute initWithAddressInterface(const std::string& address, std::int64_t prefix,
                                            const std::string& interface);

    void setNetwork(const KRIPNetwork& network, const KRIPAddress& gateway);
    // Unlike the form without an interface, which clears it, this one stores what it is given,
    // even nothing.
    void setNetwork(const KRIPNetwork& network, const KRIPAddress& gateway, const std::optional<std::string>& interface);
    void setNetworkLinkLocal(const KRIPNetwork& network, const std::string& linkLocalGateway,
                             const std::optional<std::string>& interface);
    void setNetworkInterface(const KRIPNetwork& network, const std::optional<std::string>& interface);

    bool isValid() const;
    // Returns a reference to the member, so it lasts only as long as the route and shows later
    // changes by the setters.
    const std::optional<KRIPNetwork>& getNetwork() const { return addressMask_; }
    const std::optional<KRIPAddress>& getGateway() const { return gateway_; }
    bool isDefault() const { return addressMask_ && addressMask_->isDefault(); }
    std::string description() const;
    // Compares network, gateway and interface through their text. Scope, the link-local, blackhole
    // and reject marks, and the interface address do not count. A null pointer equals no route.
    bool isEqualToRoute(const KRRoute* other) const { return other && description() == other->description(); }
    bool operator==(const KRRoute& other) const { return isEqualToRoute(&other); }
    std::size_t hash() const;

    bool linkLocal() const { return linkLocal_; }
    void setLinkLocal(bool value) { linkLocal_ = value; }
    bool interfaceScoped() const { return interfaceScoped_; }
    void setInterfaceScoped(bool value) { interfaceScoped_ = value; }
    bool blackholed() const { return blackholed_; }
    void setBlackholed(bool value) { blackholed_ = value; }
    bool rejected() const { return rejected_; }
    void setRejected(bool value) { rejected_ = value; }
    const std::optional<std::string>& interface() const { return interface_; }
    void setInterface(const std::optional<std::string>& value) { interface_ = value; }
    const std::optional<std::string>& linkLocalGateway() const { return linkLocalGateway_; }
    void setLinkLocalGateway(const std::optional<std::string>& value) { linkLocalGateway_ = value; }
    const std::optional<KRIPAddress>& interfaceAddress() const { return interfaceAddress_; }
    void setInterfaceAddress(const std::optional<KRIPAddress>& value) { interfaceAddress_ = value; }

private:
    std::optional<KRIPNetwork> addressMask_;
    std::optional<KRIPAddress> gateway_;
    // Makes routeArguments write -interface with the name in place of a gateway address.
    bool linkLocal_ = false;
    // When set and an interface is present, the tool's arguments end up limited to it with
    // -ifscope.
    bool interfaceScoped_ = false;
    // routeEntry sets this and rejected_ from the kernel's route type, and then at most one of
    // them is true.
    bool blackholed_ = false;
    bool rejected_ = false;
    std::optional<std::string> interface_;
    // A label such as "link#5", kept for information; the route tool's arguments are built from
    // interface_ instead.
    std::optional<std::string> linkLocalGateway_;
    // For a route read from the kernel this is its preferred source address. Adding a route passes
    // it on with -ifa.
    std::optional<KRIPAddress> interfaceAddress_;
};

class KRRoutingTable {
public:
    KRRoutingTable() = delete;

    static std::optional<std::vector<KRRoute>> ipv4Table() { return ipv4TableAndIgnoreClonedRoutes(true); }
    static std::optional<std::vector<KRRoute>> ipv6Table() { return ipv6TableAndIgnoreClonedRoutes(true); }
    static std::optional<std::vector<KRRoute>> ipv4TableAndIgnoreClonedRoutes(bool ignore)
    {
        return ipTableForVersion(4, ignore);
    }
    static std::optional<std::vector<KRRoute>> ipv6TableAndIgnoreClonedRoutes(bool ignore)
    {
        return ipTableForVersion(6, ignore);
    }
    // No value means the table could not be read; an empty vector means it was read and held no
    // usable route.
    static std::optional<std::vector<KRRoute>> ipTableForVersion(std::int64_t version, bool ignoreClonedRoutes);
    // desiredFamily: AF_INET, AF_INET6 or 0 for any.
    static std::optional<KRRoute> routeEntry(const platform::RouteEntry& entry, int desiredFamily, bool ignoreClonedRoutes);

    static std::vector<KRRoute> getAllRoutesForAddress(const KRIPAddress& address, bool ignoreClonedRoutes = true);
    static std::optional<KRRoute> getRouteForAddress(const KRIPAddress& address, bool ignoreClonedRoutes = true);
    // Versions other than 4 and 6 give nothing.
    static std::optional<KRRoute> getDefaultRouteForIPVersion(std::int64_t version,
                                                              const std::optional<std::string>& interface);
    static bool addressIsLinkLocal(const KRIPAddress& address);

    // The route tool's arguments; nothing for an invalid route.
    static std::optional<std::vector<std::string>> addArguments(const KRRoute& route, bool asStatic);
    static std::optional<std::vector<std::string>> removeArguments(const KRRoute& route);
    // Passing false for asStatic adds -nostatic. The result is true only if the tool ran and
    // exited with 0, so an invalid route gives false.
    static bool addRoute(const KRRoute& route, bool asStatic = true);
    static bool removeRoute(const KRRoute& route);
};

} // namespace kr
