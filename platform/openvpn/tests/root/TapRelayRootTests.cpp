// The TAP relay in a namespace of the test's own: frames written to the helper's descriptor
// come out of the relay's device on openvpn's side and the other way round, and the device
// goes with the relay.

#include "platform/openvpn/TapRelay.hpp"
#include "tests/support/NetnsHarness.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Frame = std::vector<std::uint8_t>;

Frame frame(std::uint8_t mark)
{
    // Broadcast, a local experimental EtherType, a payload that says which frame it is.
    Frame bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, mark, 0x88, 0xb5};
    bytes.resize(64, mark);
    return bytes;
}

// Reads frames from `fd` until `wanted` comes (others, such as the kernel's own, are passed
// over); false when it does not come in time.
bool receives(int fd, const Frame& wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    Frame buffer(65536);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == static_cast<ssize_t>(wanted.size()) && std::equal(wanted.begin(), wanted.end(), buffer.begin())) return true;
    }
    return false;
}

TEST(TapRelayRoot, FramesCrossBothWaysAndTheDeviceGoesWithTheRelay)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    netns::Namespace ns("taprelay");
    ASSERT_TRUE(netns::runIn(ns, [&] {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        std::string error;
        auto relay = TapRelay::open(pair[0], std::nullopt, error);
        ASSERT_TRUE(relay) << error;
        const std::string name = relay->name();
        EXPECT_EQ(name.rfind("tmbr", 0), 0u) << name;
        EXPECT_EQ(netns::readFile("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6"), "1\n");

        // openvpn's side: the device by name, as openvpn opens it.
        const int tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(tap, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        ASSERT_EQ(::ioctl(tap, TUNSETIFF, &request), 0) << std::strerror(errno);

        // The kernel turns the device's queue on only once it has seen the carrier come (the
        // operational state follows then); frames sent before that are dropped.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            const auto state = netns::readFile("/sys/class/net/" + name + "/operstate");
            if (state == "up\n" || state == "unknown\n" || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(10ms);
        }

        const Frame toOpenVPN = frame(1), toHelper = frame(2);
        ASSERT_EQ(::write(pair[1], toOpenVPN.data(), toOpenVPN.size()), static_cast<ssize_t>(toOpenVPN.size()));
        EXPECT_TRUE(receives(tap, toOpenVPN));
        ASSERT_EQ(::write(tap, toHelper.data(), toHelper.size()), static_cast<ssize_t>(toHelper.size()));
        EXPECT_TRUE(receives(pair[1], toHelper));

        // openvpn has ended: the relay lets go of the helper's descriptor and removes its device.
        ::close(tap);
        relay.reset();
        EXPECT_EQ(if_nametoindex(name.c_str()), 0u);
        char byte;
        EXPECT_EQ(::read(pair[1], &byte, 1), 0);
        ::close(pair[1]);
    }));
}

} // namespace
} // namespace platform
