/*
 * Checks how routes are built and described, how they become words for the route tool, and how
 * kernel entries become routes. A route is made from a network and either a gateway address or a
 * "link#N" text; addArguments and removeArguments turn it into words, and routeEntry goes the
 * other way from a platform::RouteEntry. The tables of cases pair one route with both word lists,
 * because adding and removing take different options.
 */
#include "helper-networking/Interfaces/KRRoute.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include "platform/net/Netlink.hpp"

using kr::KRIPAddress;
using kr::KRIPNetwork;
using kr::KRRoute;
using kr::KRRoutingTable;
using Words = std::vector<std::string>;

namespace {

KRIPNetwork net4(const std::string& address, const std::string& mask) { return *KRIPNetwork::initWithAddress(address, mask); }
KRIPAddress ip(const std::string& text) { return *KRIPAddress::ipAddressWithAddress(text); }

TEST(KRRoute, ValidityAndDescription)
{
    const auto network = net4("10.0.0.0", "255.0.0.0");
    // A network and an interface without a gateway do not make a valid route, so adding it fails
    // and no argument list is produced.
    EXPECT_FALSE(KRRoute::initWithNetworkInterface(network, "en0").isValid());
    EXPECT_FALSE(KRRoutingTable::addRoute(KRRoute::initWithNetworkInterface(network, "en0")));
    EXPECT_FALSE(KRRoutingTable::addArguments(KRRoute::initWithNetworkInterface(network, "en0"), true));
    // Mixed versions leave the route empty.
    EXPECT_FALSE(KRRoute::initWithNetwork(network, ip("fd00::1")).getNetwork());
    // The text forms follow the same rule: the network and the gateway must have the same IP
    // version.
    EXPECT_FALSE(KRRoute::initWithAddress("10.0.0.0", "255.0.0.0", "fd00::1").isValid());
    EXPECT_FALSE(KRRoute::initWithAddress("fd00::", 64, "10.0.0.1").isValid());
    EXPECT_TRUE(KRRoute::initWithAddress("fd00::", 64, "fd00::1").isValid());

    auto route = KRRoute::initWithNetwork(network, ip("192.168.1.1"), std::string("en0"));
    EXPECT_TRUE(route.isValid());
    EXPECT_EQ(route.description(), "10.0.0.0/255.0.0.0, 192.168.1.1, en0");
    // A part that is absent is printed as "(null)", so an empty route shows three of them.
    EXPECT_EQ(KRRoute::initWithNetwork(network, ip("192.168.1.1")).description(), "10.0.0.0/255.0.0.0, 192.168.1.1, (null)");
    EXPECT_EQ(KRRoute().description(), "(null), (null), (null)");
    EXPECT_EQ(route, KRRoute::initWithNetwork(network, ip("192.168.1.1"), std::string("en0")));
    EXPECT_FALSE(route.isEqualToRoute(nullptr));
    // A "link#N" text takes the place of a gateway address and makes the route valid.
    EXPECT_TRUE(KRRoute::initWithNetwork(network, std::string("link#4"), std::string("en0")).isValid());
    // 5 is no IP version that has a table, so there is no result and no fallback to IPv4.
    EXPECT_FALSE(KRRoutingTable::getDefaultRouteForIPVersion(5, std::nullopt));
}

TEST(KRRoute, AddAndRemoveArguments)
{
    auto v4 = KRRoute::initWithNetwork(net4("10.0.0.0", "255.0.0.0"), ip("192.168.1.1"), std::string("en0"));
    auto scoped = v4;
    scoped.setInterfaceScoped(true);
    // fe80::1 means nothing without its link, so the words below must carry it as fe80::1%en0.
    auto v6LinkLocalGateway = KRRoute::initWithNetwork(KRIPNetwork::initWithAddress("fd01::", 64), ip("fe80::1"), std::string("en0"));
    auto onLink6 = KRRoute::initWithNetwork(KRIPNetwork::initWithAddress("fd00::", 64), std::string("link#9"), std::string("utun3"));
    auto onLink4 = KRRoute::initWithNetwork(net4("10.8.0.0", "255.255.255.0"), std::string("link#9"), std::string("utun3"));
    onLink4.setInterfaceScoped(true);
    onLink4.setInterfaceAddress(ip("10.8.0.2"));
    auto withSource = v4;
    withSource.setInterfaceAddress(ip("192.168.1.20"));

    struct Case {
        const char* what;
        KRRoute route;
        bool asStatic;
        Words add, remove;
    };
    // Adding a scoped gateway route leaves out -ifp and ends with -ifscope, while deleting it
    // names the interface both ways. The source address and -nostatic appear when adding and not
    // when deleting. On-link routes use -interface with the interface's name, and the link#9 they
    // were built from does not appear.
    const std::vector<Case> cases = {
        {"gateway, not static", v4, false,
         {"add", "10.0.0.0", "-ifp", "en0", "192.168.1.1", "-netmask", "255.0.0.0", "-nostatic"},
         {"delete", "10.0.0.0", "-ifp", "en0", "192.168.1.1", "-netmask", "255.0.0.0"}},
        {"scoped gateway", scoped, true,
         {"add", "10.0.0.0", "192.168.1.1", "-netmask", "255.0.0.0", "-ifscope", "en0"},
         {"delete", "10.0.0.0", "-ifp", "en0", "192.168.1.1", "-netmask", "255.0.0.0", "-ifscope", "en0"}},
        {"source address", withSource, true,
         {"add", "10.0.0.0", "-ifp", "en0", "192.168.1.1", "-netmask", "255.0.0.0", "-ifa", "192.168.1.20"},
         {"delete", "10.0.0.0", "-ifp", "en0", "192.168.1.1", "-netmask", "255.0.0.0"}},
        {"IPv6 link-local gateway", v6LinkLocalGateway, true,
         {"add", "-inet6", "fd01::", "-ifp", "en0", "fe80::1%en0", "-prefixlen", "64"},
         {"delete", "-inet6", "fd01::", "-ifp", "en0", "fe80::1%en0", "-prefixlen", "64"}},
        {"IPv6 on link", onLink6, true,
         {"add", "-inet6", "fd00::", "-prefixlen", "64", "-interface", "utun3"},
         {"delete", "-inet6", "fd00::", "-prefixlen", "64", "-interface", "utun3"}},
        {"IPv4 on link, scoped, with source", onLink4, false,
         {"add", "10.8.0.0", "-netmask", "255.255.255.0", "-interface", "utun3", "-ifscope", "utun3", "-ifa", "10.8.0.2", "-nostatic"},
         {"delete", "10.8.0.0", "-netmask", "255.255.255.0", "-interface", "utun3", "-ifscope", "utun3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KRRoutingTable::addArguments(c.route, c.asStatic), c.add);
        EXPECT_EQ(KRRoutingTable::removeArguments(c.route), c.remove);
    }
}

// Gives 4 or 16 bytes in network order. The result of inet_pton is not looked at, and a text that
// does not parse leaves zeros, so callers pass valid literals.
std::vector<std::uint8_t> bytes(int family, const char* text)
{
    std::vector<std::uint8_t> out(family == AF_INET ? 4 : 16);
    inet_pton(family, text, out.data());
    return out;
}

TEST(KRRoutingTable, KernelEntriesBecomeRoutes)
{
    platform::RouteEntry host;
    host.family = AF_INET;
    host.prefixLength = 32;
    host.destination = bytes(AF_INET, "10.8.0.1");
    host.gateway = bytes(AF_INET, "192.168.1.1");
    host.preferredSource = bytes(AF_INET, "192.168.1.20");
    auto route = KRRoutingTable::routeEntry(host, AF_INET, true);
    ASSERT_TRUE(route);
    EXPECT_TRUE(route->getNetwork()->networkContainsIPAddress(ip("10.8.0.1")));
    EXPECT_FALSE(route->getNetwork()->networkContainsIPAddress(ip("10.8.0.2")));
    EXPECT_EQ(route->interfaceAddress()->address(), "192.168.1.20");
    // The entry has no output interface set, and so the route has none.
    EXPECT_FALSE(route->interface());
    // An entry of another family than the one asked for gives no route.
    EXPECT_FALSE(KRRoutingTable::routeEntry(host, AF_INET6, true));

    auto cloned = host;
    cloned.flags = RTM_F_CLONED;
    EXPECT_FALSE(KRRoutingTable::routeEntry(cloned, AF_INET, true));
    // With family 0 and false the same cloned entry is let through.
    EXPECT_TRUE(KRRoutingTable::routeEntry(cloned, 0, false));

    platform::RouteEntry fallback;  // a default route: no destination, no prefix
    fallback.family = AF_INET;
    fallback.gateway = bytes(AF_INET, "192.168.1.1");
    route = KRRoutingTable::routeEntry(fallback, AF_INET, true);
    ASSERT_TRUE(route);
    EXPECT_TRUE(route->isDefault());
    EXPECT_EQ(route->getNetwork()->mask(), "0.0.0.0");

    platform::RouteEntry onLink;
    onLink.family = AF_INET6;
    onLink.prefixLength = 64;
    onLink.destination = bytes(AF_INET6, "fd00::");
    onLink.outputInterface = 4;
    route = KRRoutingTable::routeEntry(onLink, AF_INET6, true);
    ASSERT_TRUE(route);
    EXPECT_TRUE(route->linkLocal());
    // With no gateway, the output interface stands in: index 4 becomes link#4, and the gateway
    // stays empty.
    EXPECT_EQ(route->linkLocalGateway(), "link#4");
    EXPECT_FALSE(route->getGateway());

    platform::RouteEntry unreachable = onLink;
    unreachable.type = RTN_UNREACHABLE;
    route = KRRoutingTable::routeEntry(unreachable, AF_INET6, true);
    ASSERT_TRUE(route);
    EXPECT_TRUE(route->rejected());
    // An unreachable route is marked as rejected and gets the loopback address as its gateway, in
    // place of link#4.
    EXPECT_EQ(route->getGateway()->address(), "::1");

    platform::RouteEntry bad = host;
    // An IPv4 address has 32 bits, so a prefix of 33 must give no route.
    bad.prefixLength = 33;
    EXPECT_FALSE(KRRoutingTable::routeEntry(bad, AF_INET, true));
}

} // namespace
