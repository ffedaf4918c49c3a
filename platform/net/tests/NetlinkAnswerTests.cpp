// The rtnetlink client's reading of answers: how an answer ends, and what a message too short
// for its own body or an acknowledgement with no errno value in it gives.

#include "platform/net/Netlink.hpp"
#include "tests/support/netlink/NetlinkMessages.hpp"

#include <gtest/gtest.h>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

using namespace netlinktest;

namespace {

std::optional<int> answerOf(const Received& received, bool dump, int* handed = nullptr)
{
    return platform::readAnswer(received.data(), received.size, 1, dump, [&](const nlmsghdr*) {
        if (handed) ++*handed;
    });
}

const nlmsghdr* first(const Received& received)
{
    return static_cast<const nlmsghdr*>(received.data());
}

Bytes route(int family, std::uint8_t table, std::uint8_t type, const Bytes& attributes)
{
    rtmsg body{};
    body.rtm_family = static_cast<std::uint8_t>(family);
    body.rtm_table = table;
    body.rtm_type = type;
    return message(RTM_NEWROUTE, join({bytesOf(body), attributes}));
}

} // namespace

TEST(NetlinkAnswer, EndsAtItsDoneOrAcknowledgement)
{
    struct Case {
        const char* name;
        Bytes answer;
        bool dump;
        std::optional<int> result;
        int handed;
    };
    const Bytes link = message(RTM_NEWLINK, bytesOf(ifinfomsg{}));
    const Case cases[] = {
        {"acknowledged", acknowledgement(0), false, 0, 0},
        {"refused", acknowledgement(-EEXIST), false, EEXIST, 0},
        {"plain answer ends at its message", join({link, link}), false, 0, 1},
        {"dump goes on", join({link, link}), true, std::nullopt, 2},
        {"dump ends at done", join({link, message(NLMSG_DONE, bytesOf(0)), link}), true, 0, 1},
        {"dump's zero acknowledgement does not end it", join({acknowledgement(0), link}), true, std::nullopt, 1},
        {"other requests' messages are passed over", join({acknowledgement(-EPERM, 2), link}), false, 0, 1},
        // Acknowledgements carry 0 or a negative errno value; anything else is no errno to hand on.
        {"positive error", acknowledgement(16), false, EPROTO, 0},
        {"smallest error", acknowledgement(INT_MIN), false, EPROTO, 0},
        {"acknowledgement without its error", message(NLMSG_ERROR, {}), false, EPROTO, 0},
    };
    for (const auto& c : cases) {
        int handed = 0;
        EXPECT_EQ(answerOf(Received(c.answer), c.dump, &handed), c.result) << c.name;
        EXPECT_EQ(handed, c.handed) << c.name;
    }
}

TEST(NetlinkAnswer, MessagesTooShortForTheirBodyGiveNothing)
{
    // Each message's length covers its header only; the storage after it holds a body that
    // would be taken for the message's own.
    const Bytes header = message(0, {}, 1, 0, NLMSG_HDRLEN);
    auto typed = [&](std::uint16_t type) {
        Bytes bytes = header;
        reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_type = type;
        return bytes;
    };

    ifinfomsg link{};
    link.ifi_index = 7;
    EXPECT_FALSE(platform::linkFromMessage(first(Received(typed(RTM_NEWLINK), bytesOf(link)))));

    rtmsg body{};
    body.rtm_family = AF_INET;
    body.rtm_table = RT_TABLE_MAIN;
    body.rtm_type = RTN_UNICAST;
    EXPECT_FALSE(platform::routeFromMessage(first(Received(typed(RTM_NEWROUTE), bytesOf(body))), AF_INET, false));

    const std::int32_t error = -EPERM;
    EXPECT_EQ(answerOf(Received(typed(NLMSG_ERROR), bytesOf(error)), false), EPROTO);
}

TEST(NetlinkAnswer, ReadsLinksRoutesAndAddresses)
{
    ifinfomsg info{};
    info.ifi_index = 3;
    info.ifi_flags = IFF_UP;
    const std::string name = "tun0";
    const auto linkMessage = message(RTM_NEWLINK, join({bytesOf(info), attribute(IFLA_IFNAME, Bytes(name.begin(), name.end())),
                                                        attribute(IFLA_MTU, bytesOf(std::uint32_t{1400})),
                                                        attribute(IFLA_CARRIER, Bytes{1})}));
    auto link = platform::linkFromMessage(first(Received(linkMessage)));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->index, 3);
    EXPECT_EQ(link->name, name);
    EXPECT_EQ(link->mtu, 1400u);
    EXPECT_EQ(link->carrier, true);

    const Bytes gateway{10, 8, 0, 1};
    auto kept = platform::routeFromMessage(
        first(Received(route(AF_INET, RT_TABLE_MAIN, RTN_UNICAST,
                             join({attribute(RTA_GATEWAY, gateway), attribute(RTA_OIF, bytesOf(std::int32_t{3}))})))),
        AF_INET, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->gateway, gateway);
    EXPECT_EQ(kept->outputInterface, 3);
    // A short value is no value.
    auto shortIndex = platform::routeFromMessage(
        first(Received(route(AF_INET, RT_TABLE_MAIN, RTN_UNICAST, attribute(RTA_OIF, Bytes{3})))), AF_INET, false);
    ASSERT_TRUE(shortIndex);
    EXPECT_EQ(shortIndex->outputInterface, 0);
    EXPECT_FALSE(platform::routeFromMessage(first(Received(route(AF_INET, RT_TABLE_LOCAL, RTN_UNICAST, {}))), AF_INET, false));
    EXPECT_FALSE(platform::routeFromMessage(first(Received(route(AF_INET6, RT_TABLE_MAIN, RTN_UNICAST, {}))), AF_INET, false));
    EXPECT_FALSE(platform::routeFromMessage(first(Received(route(AF_INET, RT_TABLE_MAIN, RTN_LOCAL, {}))), AF_INET, false));

    ifaddrmsg address{};
    address.ifa_family = AF_INET;
    address.ifa_index = 3;
    const Bytes local{10, 8, 0, 2};
    const Bytes peer{10, 8, 0, 1};
    const auto addressMessage =
        message(RTM_NEWADDR, join({bytesOf(address), attribute(IFA_LOCAL, local), attribute(IFA_ADDRESS, peer)}));
    EXPECT_EQ(platform::interfaceWithLocalAddress(first(Received(addressMessage)), AF_INET, local), 3);
    EXPECT_EQ(platform::interfaceWithLocalAddress(first(Received(addressMessage)), AF_INET, peer), 0);
}
