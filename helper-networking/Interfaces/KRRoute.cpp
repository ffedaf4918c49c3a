/*
 * Builds routes, reads the kernel's table into the same route type, and turns routes into
 * arguments for the route tool. Reading goes from platform::dumpRoutes through routeEntry, which
 * converts or drops each entry, into ipTableForVersion; the lookups by address filter that list.
 * Nothing is cached, so each lookup dumps the table again. Changes go the other way: adding and
 * removing share routeArguments, whose words are handed to runRouteTool. An init function that
 * refuses its input returns an empty route, and the isValid check in routeArguments keeps such a
 * route from the tool.
 */
#include "helper-networking/Interfaces/KRRoute.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <functional>

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "helper-networking/Platform/KRPlatform.hpp"
#include "platform/net/Netlink.hpp"

namespace kr {

namespace {

bool sameVersion(const KRIPNetwork& network, const KRIPAddress& gateway)
{
    return network.ipVersion() == gateway.ipVersion();
}

// inet_ntop reads 4 or 16 bytes depending on the family and gets no length, so callers must check
// the size of the bytes first. The buffer size for IPv6 text is also enough for IPv4.
std::optional<std::string> addressText(const std::vector<std::uint8_t>& bytes, int family)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

} // namespace

KRRoute KRRoute::initWithNetwork(const KRIPNetwork& network, const KRIPAddress& gateway)
{
    KRRoute route;
    route.setNetwork(network, gateway);
    return route;
}

// Takes IPv4 only. Text that does not parse, or an IPv6 address in either place, leaves the route
// empty instead of reporting an error.
KRRoute KRRoute::initWithAddress(const std::string& address, const std::string& mask, const std::string& gateway)
{
    KRRoute route;
    auto network = KRIPNetwork::initWithAddress(address, mask);
    auto next = KRIPAddress::ipAddressWithAddress(gateway);
    if (network && next && network->ipVersion() == 4 && next->ipVersion() == 4) route.setNetwork(*network, *next);
    return route;
}

// The IPv6 counterpart of the mask form: an IPv4 address with a prefix also gives an empty route.
KRRoute KRRoute::initWithAddress(const std::string& address, std::int64_t prefix, const std::string& gateway)
{
    KRRoute route;
    auto network = KRIPNetwork::initWithAddress(address, prefix);
    auto next = KRIPAddress::ipAddressWithAddress(gateway);
    if (next && network.ipVersion() == 6 && next->ipVersion() == 6) route.setNetwork(network, *next);
    return route;
}

KRRoute KRRoute::initWithNetworkInterface(const KRIPNetwork& network, const std::string& interface)
{
    KRRoute route;
    route.setNetworkInterface(network, interface);
    return route;
}

KRRoute KRRoute::initWithNetwork(const KRIPNetwork& network, const std::string& linkLocalGateway,
                                 const std::string& interface)
{
    KRRoute route;
    route.setNetworkLinkLocal(network, linkLocalGateway, interface);
    return route;
}

KRRoute KRRoute::initWithNetwork(const KRIPNetwork& network, const KRIPAddress& gateway,
                                 const std::optional<std::string>& interface)
{
    KRRoute route;
    route.setNetwork(network, gateway, interface);
    return route;
}

KRRoute KRRoute::initWithAddressInterface(const std::string& address, const std::string& mask,
                                          const std::string& interface)
{
    KRRoute route;
    auto network = KRIPNetwork::initWithAddress(address, mask);
    if (network && network->ipVersion() == 4) route.setNetworkInterface(*network, interface);
    return route;
}

KRRoute KRRoute::initWithAddressInterface(const std::string& address, std::int64_t prefix,
                                          const std::string& interface)
{
    KRRoute route;
    auto network = KRIPNetwork::initWithAddress(address, prefix);
    if (network.ipVersion() == 6) route.setNetworkInterface(network, interface);
    return route;
}

// A network and gateway of different IP versions change nothing, so a route set earlier keeps its
// old values. On success the interface is cleared, since this form names none.
void KRRoute::setNetwork(const KRIPNetwork& network, const KRIPAddress& gateway)
{
    if (!sameVersion(network, gateway)) return;
    addressMask_ = network;
    gateway_ = gateway;
    interface_.reset();
}

void KRRoute::setNetwork(const KRIPNetwork& network, const KRIPAddress& gateway,
                         const std::optional<std::string>& interface)
{
    if (!sameVersion(network, gateway)) return;
    addressMask_ = network;
    gateway_ = gateway;
    interface_ = interface;
}

// The gateway here is a text label, not an address, so there is no version to compare.
void KRRoute::setNetworkLinkLocal(const KRIPNetwork& network, const std::string& linkLocalGateway,
                                  const std::optional<std::string>& interface)
{
    addressMask_ = network;
    linkLocal_ = true;
    linkLocalGateway_ = linkLocalGateway;
    interface_ = interface;
}

// Drops the gateway, so isValid holds afterwards only if the route is also marked link-local and
// the interface is present.
void KRRoute::setNetworkInterface(const KRIPNetwork& network, const std::optional<std::string>& interface)
{
    addressMask_ = network;
    interface_ = interface;
    gateway_.reset();
}

// Besides a valid network, a route needs a way out: a valid gateway address, or the link-local
// mark together with an interface name.
bool KRRoute::isValid() const
{
    if (!addressMask_ || !addressMask_->isValid()) return false;
    return (gateway_ && gateway_->isValid()) || (linkLocal_ && interface_);
}

// This text is also the route's identity for comparison and hashing, so changing its format
// changes which routes count as equal. An empty route reads "(null), (null), (null)", and two
// empty routes are therefore equal.
std::string KRRoute::description() const
{
    const std::string null = "(null)";
    const std::string network = addressMask_ ? addressMask_->addressAndMask().value_or(null) : null;
    const std::string gateway = gateway_ ? gateway_->address().value_or(null) : null;
    return network + ", " + gateway + ", " + interface_.value_or(null);
}

std::size_t KRRoute::hash() const { return std::hash<std::string>{}(description()); }

// Every version other than 6 reads the IPv4 table. Entries that routeEntry turns down are skipped
// without failing the whole read.
std::optional<std::vector<KRRoute>> KRRoutingTable::ipTableForVersion(std::int64_t version, bool ignoreClonedRoutes)
{
    const int family = version == 6 ? AF_INET6 : AF_INET;
    auto entries = platform::dumpRoutes(family, !ignoreClonedRoutes);
    if (!entries) return std::nullopt;
    std::vector<KRRoute> routes;
    for (const auto& entry : *entries)
        if (auto route = routeEntry(entry, family, ignoreClonedRoutes)) routes.push_back(std::move(*route));
    return routes;
}

// Returns nothing for entries that are filtered out or malformed. The byte sizes are checked
// against the family before any address is turned into text.
std::optional<KRRoute> KRRoutingTable::routeEntry(const platform::RouteEntry& entry, int desiredFamily,
                                                  bool ignoreClonedRoutes)
{
    if (ignoreClonedRoutes && (entry.flags & RTM_F_CLONED)) return std::nullopt;
    if (entry.family != AF_INET && entry.family != AF_INET6) return std::nullopt;
    if (desiredFamily != 0 && entry.family != desiredFamily) return std::nullopt;
    const bool v4 = entry.family == AF_INET;
    const std::size_t size = v4 ? 4 : 16;
    // The limit is 32 for IPv4 (4 * 8) and 128 for IPv6 (16 * 8).
    if (entry.prefixLength > size * 8) return std::nullopt;
    std::vector<std::uint8_t> destination = entry.destination;
    if (destination.empty()) destination.assign(size, 0);
    if (destination.size() != size) return std::nullopt;
    auto text = addressText(destination, entry.family);
    if (!text) return std::nullopt;
    const KRIPNetwork network = KRIPNetwork::initWithAddress(*text, static_cast<std::int64_t>(entry.prefixLength));

    std::optional<KRIPAddress> interfaceAddress;
    if (entry.preferredSource.size() == size) {
        if (auto source = addressText(entry.preferredSource, entry.family))
            interfaceAddress = KRIPAddress::ipAddressWithAddress(*source);
    }

    std::optional<std::string> interface;
    // The name lookup can fail, for example when the interface went away after the dump; the route
    // is then kept without an interface name.
    if (entry.outputInterface > 0 && entry.outputInterface != 65535) {
        char name[IF_NAMESIZE + 1] = {};
        if (if_indextoname(static_cast<unsigned>(entry.outputInterface), name)) interface = std::string(name);
    }

    const bool rejected = entry.type == RTN_UNREACHABLE || entry.type == RTN_PROHIBIT;
    const bool blackholed = entry.type == RTN_BLACKHOLE;
    std::optional<KRIPAddress> gateway;
    if (entry.gateway.size() == size) {
        if (auto hop = addressText(entry.gateway, entry.family)) gateway = KRIPAddress::ipAddressWithAddress(*hop);
    } else if (rejected || blackholed) {
        // The route tool gives these the loopback address as their gateway; Linux keeps none.
        gateway = KRIPAddress::ipAddressWithAddress(std::string(v4 ? "127.0.0.1" : "::1"));
    }

    KRRoute route;
    // No next hop means the destination is reached directly on the link. For interface index 5 the
    // label becomes "link#5".
    if (!gateway) {
        route.setNetworkLinkLocal(network, "link#" + std::to_string(entry.outputInterface), interface);
    } else {
        // Network and gateway both come from the entry's family, so the version check in
        // setNetwork does not refuse them.
        route.setNetwork(network, *gateway, interface);
        route.setBlackholed(blackholed);
        route.setRejected(rejected);
    }
    route.setInterfaceAddress(interfaceAddress);
    return route;
}

// The address's own version picks the table. An empty result can mean that nothing matched or that
// the table could not be read.
std::vector<KRRoute> KRRoutingTable::getAllRoutesForAddress(const KRIPAddress& address, bool ignoreClonedRoutes)
{
    std::vector<KRRoute> result;
    auto table = ipTableForVersion(address.ipVersion(), ignoreClonedRoutes);
    if (!table) return result;
    for (auto& route : *table)
        if (route.getNetwork() && route.getNetwork()->networkContainsIPAddress(address)) result.push_back(std::move(route));
    return result;
}

std::optional<KRRoute> KRRoutingTable::getRouteForAddress(const KRIPAddress& address, bool ignoreClonedRoutes)
{
    std::optional<KRRoute> best;
    for (auto& route : getAllRoutesForAddress(address, ignoreClonedRoutes)) {
        if (!best || route.getNetwork()->maskAsInt() > best->getNetwork()->maskAsInt()) best = std::move(route);
    }
    return best;
}

std::optional<KRRoute> KRRoutingTable::getDefaultRouteForIPVersion(std::int64_t version,
                                                                   const std::optional<std::string>& interface)
{
    if (version != 4 && version != 6) return std::nullopt;
    auto any = KRIPAddress::ipAddressWithAddress(std::string(version == 4 ? "0.0.0.0" : "::"));
    if (!any) return std::nullopt;
    for (auto& route : getAllRoutesForAddress(*any)) {
        if (!route.isDefault()) continue;
        // With an interface given, only a route on that interface matches; without one, the first
        // unscoped default route is returned.
        if (interface ? route.interface() == interface : !route.interfaceScoped()) return route;
    }
    return std::nullopt;
}

bool KRRoutingTable::addressIsLinkLocal(const KRIPAddress& address)
{
    for (const auto& route : getAllRoutesForAddress(address))
        if (route.linkLocal()) return true;
    return false;
}

namespace {

std::optional<std::vector<std::string>> routeArguments(const KRRoute& route, bool add, bool asStatic)
{
    if (!route.isValid()) return std::nullopt;
    const KRIPNetwork& network = *route.getNetwork();
    const auto& interface = route.interface();
    const bool scoped = route.interfaceScoped();
    std::vector<std::string> words{add ? "add" : "delete"};
    const bool v6 = network.ipVersion() == 6;
    if (v6) words.push_back("-inet6");
    words.push_back(network.address().value_or(""));
    auto appendMask = [&] {
        if (v6) {
            words.insert(words.end(), {"-prefixlen", std::to_string(network.prefix())});
        } else {
            words.insert(words.end(), {"-netmask", network.mask().value_or("")});
        }
    };
    if (route.linkLocal()) {
        appendMask();
        words.insert(words.end(), {"-interface", interface.value_or("")});
    } else {
        // An added scoped route names its interface only with -ifscope.
        if (interface && (!add || !scoped)) words.insert(words.end(), {"-ifp", *interface});
        // The gateway is present here: isValid passed and the route is not link-local, which
        // leaves only the gateway case.
        std::string gateway = route.getGateway()->address().value_or("");
        // An fe80: address is unique only within one link, so the interface is added as its zone,
        // as in fe80::1%eth0.
        if (v6 && gateway.starts_with("fe80:")) gateway += "%" + interface.value_or("(null)");
        words.push_back(gateway);
        appendMask();
    }
    if (scoped && interface) words.insert(words.end(), {"-ifscope", *interface});
    if (add) {
        if (route.interfaceAddress()) {
            if (auto text = route.interfaceAddress()->address()) words.insert(words.end(), {"-ifa", *text});
        }
        if (!asStatic) words.push_back("-nostatic");
    }
    return words;
}

// Missing arguments count as failure and start no process; otherwise only exit status 0 is
// success.
bool runRouteTool(const std::optional<std::vector<std::string>>& arguments)
{
    if (!arguments) return false;
    return KRPlatform::runTask(corvantis::ToolPaths::resolve("/sbin/route").string(), *arguments) == 0;
}

} // namespace

std::optional<std::vector<std::string>> KRRoutingTable::addArguments(const KRRoute& route, bool asStatic)
{
    return routeArguments(route, true, asStatic);
}

std::optional<std::vector<std::string>> KRRoutingTable::removeArguments(const KRRoute& route)
{
    // The static flag has no effect here, because it is read only when adding.
    return routeArguments(route, false, true);
}

bool KRRoutingTable::addRoute(const KRRoute& route, bool asStatic) { return runRouteTool(addArguments(route, asStatic)); }

bool KRRoutingTable::removeRoute(const KRRoute& route) { return runRouteTool(removeArguments(route)); }

} // namespace kr
