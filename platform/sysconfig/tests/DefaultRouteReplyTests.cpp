// The system keys' reading of a route dump for the default routes: which routes count, and what
// attributes shorter than their value or messages shorter than their body give.

#include "platform/sysconfig/SystemNetworkState.hpp"
#include "tests/support/netlink/NetlinkMessages.hpp"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

using namespace netlinktest;
using platform::SystemNetworkState;

namespace {

Bytes route(int family, std::uint8_t destinationLength, std::uint8_t table, const Bytes& attributes)
{
    rtmsg body{};
    body.rtm_family = static_cast<std::uint8_t>(family);
    body.rtm_dst_len = destinationLength;
    body.rtm_table = table;
    body.rtm_type = RTN_UNICAST;
    return message(RTM_NEWROUTE, join({bytesOf(body), attributes}));
}

Bytes u32(std::uint32_t value)
{
    return bytesOf(value);
}

std::vector<SystemNetworkState::DefaultRoute> routesOf(const Received& received, int family, bool* ended = nullptr)
{
    std::vector<SystemNetworkState::DefaultRoute> routes;
    bool done = SystemNetworkState::readDefaultRoutes(received.data(), received.size, family, routes);
    if (ended) *ended = done;
    return routes;
}

} // namespace

TEST(DefaultRouteReply, KeepsTheMainTablesDefaultRoutesWithAnInterface)
{
    const Bytes answer = join({
        route(AF_INET, 0, RT_TABLE_MAIN,
              join({attribute(RTA_GATEWAY, {192, 168, 1, 1}), attribute(RTA_OIF, u32(2)), attribute(RTA_PRIORITY, u32(100))})),
        route(AF_INET, 8, RT_TABLE_MAIN, attribute(RTA_OIF, u32(3))),                                     // not a default
        route(AF_INET, 0, RT_TABLE_UNSPEC, join({attribute(RTA_TABLE, u32(1000)), attribute(RTA_OIF, u32(4))})),  // other table
        route(AF_INET, 0, RT_TABLE_MAIN, {}),                                                             // no interface
        route(AF_INET, 0, RT_TABLE_MAIN, attribute(RTA_OIF, u32(5))),
    });
    bool ended = true;
    auto routes = routesOf(Received(answer), AF_INET, &ended);
    EXPECT_FALSE(ended);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].interfaceIndex, 2);
    EXPECT_EQ(routes[0].gateway, "192.168.1.1");
    EXPECT_EQ(routes[0].metric, 100u);
    EXPECT_EQ(routes[1].interfaceIndex, 5);
    EXPECT_EQ(routes[1].gateway, "");

    routesOf(Received(join({route(AF_INET, 0, RT_TABLE_MAIN, attribute(RTA_OIF, u32(2))), message(NLMSG_DONE, u32(0))})),
             AF_INET, &ended);
    EXPECT_TRUE(ended);
}

TEST(DefaultRouteReply, ShortValuesAreNotReadPast)
{
    // Each attribute is the answer's last and shorter than its value; the storage after it
    // holds what would be taken for the rest of the value.
    EXPECT_TRUE(routesOf(Received(route(AF_INET, 0, RT_TABLE_MAIN, attribute(RTA_OIF, {})), u32(7)), AF_INET).empty());
    auto routes = routesOf(
        Received(route(AF_INET, 0, RT_TABLE_MAIN, join({attribute(RTA_OIF, u32(2)), attribute(RTA_TABLE, {})})), u32(1000)),
        AF_INET);
    ASSERT_EQ(routes.size(), 1u);
    routes = routesOf(Received(route(AF_INET, 0, RT_TABLE_MAIN, join({attribute(RTA_OIF, u32(2)), attribute(RTA_PRIORITY, {})})),
                               u32(9)),
                      AF_INET);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].metric, 0u);
    routes = routesOf(Received(route(AF_INET6, 0, RT_TABLE_MAIN, join({attribute(RTA_OIF, u32(2)), attribute(RTA_GATEWAY, {0xfe, 0x80, 0, 0})})),
                               Bytes(12, 0)),
                      AF_INET6);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].gateway, "");
}
