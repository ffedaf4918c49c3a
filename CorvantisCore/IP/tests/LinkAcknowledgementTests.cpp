// The device socket's reading of the kernel's acknowledgement: the errno value it carries, and
// what an acknowledgement with none in it gives.

#include "CorvantisCore/IP/internal/LinkSocket.hpp"
#include "tests/support/netlink/NetlinkMessages.hpp"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>

#include <cerrno>
#include <climits>

using namespace netlinktest;
using corvantis::internal::LinkSocket;

TEST(LinkAcknowledgement, GivesTheErrnoValueOfItsRequest)
{
    struct Case {
        const char* name;
        Received answer;
        std::optional<int> error;
    };
    const std::int32_t refused = -EPERM;
    const Case cases[] = {
        {"acknowledged", Received(acknowledgement(0)), 0},
        {"refused", Received(acknowledgement(-EEXIST)), EEXIST},
        {"other request's first", Received(join({acknowledgement(-EPERM, 2), acknowledgement(0)})), 0},
        {"no acknowledgement", Received(message(RTM_NEWLINK, Bytes(16, 0))), std::nullopt},
        // Anything but 0 or a negative errno value is no errno to hand on.
        {"positive error", Received(acknowledgement(16)), EPROTO},
        {"smallest error", Received(acknowledgement(INT_MIN)), EPROTO},
        {"error past the message", Received(message(NLMSG_ERROR, {}), bytesOf(refused)), EPROTO},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkSocket::acknowledgement(c.answer.data(), c.answer.size, 1), c.error) << c.name;
}
