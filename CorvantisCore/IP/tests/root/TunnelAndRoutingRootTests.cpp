// Tunnel devices, interface facts and the routing table in namespaces of this test's own.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "CorvantisCore/Core/ClosureLogger.hpp"
#include "CorvantisCore/Core/ToolPaths.hpp"
#include "CorvantisCore/IP/IPRoutingTable.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "tests/support/NetnsHarness.hpp"

using corvantis::IPAddress;
using corvantis::IPNetwork;
using corvantis::IPRoute;
using corvantis::IPRoutingTable;
using corvantis::NetworkInterface;
using corvantis::ReachableStatus;
using Layer = NetworkInterface::OSILayer;

namespace {

IPAddress ip(const char* text) { return *IPAddress::fromString(text); }
IPNetwork net(const char* text) { return *IPNetwork::fromStringWithMask(text); }

class RootNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    corvantis::ToolPaths::set("/sbin/route", TAMBERLYN_BINARY_DIR "/platform/net/tamberlyn-route");
    corvantis::ToolPaths::set("/sbin/ifconfig", TAMBERLYN_BINARY_DIR "/platform/net/tamberlyn-ifconfig");
  }
  void TearDown() override {
    corvantis::ToolPaths::set("/sbin/route", std::nullopt);
    corvantis::ToolPaths::set("/sbin/ifconfig", std::nullopt);
  }
};

bool exists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

TEST_F(RootNetwork, UtunUnitsAreChosenAndReleasedLikeKernelControlUnits) {
  netns::Namespace ns("utun");
  ASSERT_TRUE(netns::runIn(ns, [&] {
    std::vector<std::shared_ptr<NetworkInterface>> taken;
    for (int unit = 10; unit <= 12; ++unit) {
      taken.push_back(NetworkInterface::make(Layer::layer3));
      ASSERT_TRUE(taken.back()->open());
      EXPECT_EQ(taken.back()->bsdAdapter, "utun" + std::to_string(unit));
    }
    // A layer-3 interface opens a utun whatever type is forced.
    auto next = NetworkInterface::make(Layer::layer3);
    ASSERT_TRUE(next->open(std::nullopt, NetworkInterface::SupportedTypes::feth));
    EXPECT_EQ(next->bsdAdapter, "utun13");
    EXPECT_EQ(next->status, NetworkInterface::Status::open);
    EXPECT_EQ(next->openedType, NetworkInterface::SupportedTypes::utun);
    ASSERT_TRUE(next->fileDescriptor && *next->fileDescriptor >= 0);
    const int fd = *next->fileDescriptor;
    EXPECT_TRUE(next->open());  // already open: nothing reopened
    EXPECT_EQ(next->fileDescriptor, fd);
    EXPECT_TRUE(exists("utun13"));

    // An existing device cannot be opened again, attached or by unit.
    auto attached = NetworkInterface::fromExistingInterface("utun13");
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->status, NetworkInterface::Status::attached);
    EXPECT_FALSE(attached->open());
    auto sameUnit = NetworkInterface::make(Layer::layer3);
    EXPECT_FALSE(sameUnit->open(12));
    EXPECT_EQ(sameUnit->status, NetworkInterface::Status::closed);
    EXPECT_FALSE(exists("utun14"));

    std::vector<std::pair<corvantis::LogLevel, std::string>> lines;
    auto logger = std::make_shared<corvantis::ClosureLogger>(
        corvantis::LogLevel::debug, [&](corvantis::LogLevel level, const std::string& line) { lines.emplace_back(level, line); },
        [] {});
    auto five = NetworkInterface::make(Layer::layer3, logger);
    ASSERT_TRUE(five->open(5));
    EXPECT_EQ(five->bsdAdapter, "utun5");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::make_pair(corvantis::LogLevel::error, std::string("Opening utun network interface...")));

    // A device that is down has no active link; up with its descriptor open, it has.
    EXPECT_FALSE(NetworkInterface::isActive("utun5"));
    ASSERT_EQ(ns.ip({"addr", "add", "10.8.0.6", "peer", "10.8.0.5", "dev", "utun5"}), 0);
    ASSERT_EQ(ns.ip({"link", "set", "utun5", "up"}), 0);
    EXPECT_TRUE(NetworkInterface::isActive("utun5"));
    auto view = NetworkInterface::fromExistingInterface("utun5");
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->interfaceIPv4.size(), 1u);
    EXPECT_EQ(view->interfaceIPv4[0].network.shortAddressAndMask(), "10.8.0.6/32");
    EXPECT_EQ(view->interfaceIPv4[0].destination, ip("10.8.0.5"));
    EXPECT_FALSE(view->etherAddress.has_value());
    EXPECT_EQ(view->ipv4Mode, NetworkInterface::IPAddressMode::manual);
    EXPECT_EQ(NetworkInterface::interfaceName(ip("10.8.0.6")), "utun5");

    // The device outlives the descriptor that was handed on, and goes at close().
    five->closeFileDescriptor();
    EXPECT_FALSE(five->fileDescriptor.has_value());
    EXPECT_TRUE(exists("utun5"));
    EXPECT_EQ(five->status, NetworkInterface::Status::open);
    {
      // As openvpn does: attach to the device by name.
      const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ifreq request{};
      std::strcpy(request.ifr_name, "utun5");
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      EXPECT_EQ(::ioctl(fd, TUNSETIFF, &request), 0) << std::strerror(errno);
      ::close(fd);
    }
    five->close();
    EXPECT_EQ(five->status, NetworkInterface::Status::closed);
    EXPECT_FALSE(five->openedType.has_value());
    EXPECT_TRUE(netns::waitFor([] { return !exists("utun5"); }, std::chrono::seconds(2)));
    next.reset();  // released while open: closed first
    EXPECT_TRUE(netns::waitFor([] { return !exists("utun13"); }, std::chrono::seconds(2)));
    auto reuse = NetworkInterface::make(Layer::layer3);
    ASSERT_TRUE(reuse->open());
    EXPECT_EQ(reuse->bsdAdapter, "utun13");
  }));
}

TEST_F(RootNetwork, AddressesAndIfconfigShim) {
  netns::Namespace ns("ifc");
  ASSERT_EQ(ns.ip({"link", "add", "en-a", "type", "veth", "peer", "name", "en-b"}), 0);
  ASSERT_EQ(ns.ip({"addr", "add", "169.254.10.1/16", "dev", "en-a"}), 0);
  ASSERT_EQ(ns.ip({"addr", "add", "10.0.0.2/24", "brd", "+", "dev", "en-a"}), 0);
  ASSERT_TRUE(netns::runIn(ns, [&] {
    auto lists = NetworkInterface::readInterfaceIPAddresses("en-a");
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->ipv4.size(), 2u);
    EXPECT_EQ(lists->ipv4[0].network.ipAddress(), ip("169.254.10.1"));
    EXPECT_EQ(lists->ipv4[1].network.mask(), "255.255.255.0");
    EXPECT_EQ(lists->ipv4[1].broadcast, ip("10.0.0.255"));
    EXPECT_FALSE(lists->ipv4[1].destination.has_value());
    NetworkInterface view(Layer::layer2);
    view.bsdAdapter = "en-a";
    ASSERT_TRUE(view.refresh());
    EXPECT_EQ(view.ipv4Address()->ipAddress(), ip("10.0.0.2"));
    EXPECT_EQ(view.ipv4Addresses()[1].ipAddress(), ip("169.254.10.1"));

    using Arg = NetworkInterface::IfconfigArgument;
    EXPECT_EQ(NetworkInterface::runIfconfig({Arg{"en-a"}, Arg{"mtu"}, Arg{std::int64_t{1400}}, Arg{"up"}}), 0);
    EXPECT_EQ(NetworkInterface::readInterfaceMTU("en-a"), 1400u);
    const auto mac = *corvantis::EtherAddress::fromAddress("02:11:22:33:44:55");
    EXPECT_EQ(NetworkInterface::runIfconfig({Arg{"en-b"}, Arg{"lladdr"}, Arg{mac}}), 0);
    EXPECT_NE(ns.ipOutput({"link", "show", "en-b"}).find("02:11:22:33:44:55"), std::string::npos);
    EXPECT_EQ(NetworkInterface::runIfconfig({Arg{"en-b"}, Arg{"create"}}), 64);
    EXPECT_EQ(NetworkInterface::runIfconfig({Arg{"nosuch0"}, Arg{"up"}}), 1);
    EXPECT_EQ(NetworkInterface::runIfconfig({Arg{"en-b"}, Arg{"destroy"}}), 0);
    EXPECT_FALSE(exists("en-a"));  // a veth goes with its peer
  }));
}

TEST_F(RootNetwork, RoutesThroughTheShimAndReachability) {
  netns::Namespace ns("rt");
  ASSERT_EQ(ns.ip({"link", "add", "en-a", "type", "veth", "peer", "name", "en-b"}), 0);
  ASSERT_EQ(ns.ip({"addr", "add", "192.168.77.1/24", "dev", "en-a"}), 0);
  ASSERT_EQ(ns.ip({"link", "set", "en-a", "up"}), 0);
  ASSERT_EQ(ns.ip({"link", "set", "en-b", "up"}), 0);
  ASSERT_EQ(ns.ip({"-6", "addr", "add", "fd00:77::1/64", "dev", "en-a", "nodad"}), 0);
  ASSERT_TRUE(netns::runIn(ns, [&] {
    const std::string index = std::to_string(if_nametoindex("en-a"));
    auto gatewayRoute = *IPRoute::make(net("10.50.0.0/16"), ip("192.168.77.2"), "en-a");
    ASSERT_TRUE(IPRoutingTable::addRoute(gatewayRoute, true));
    EXPECT_NE(ns.ipOutput({"route", "show", "10.50.0.0/16"}).find("via 192.168.77.2 dev en-a proto static"), std::string::npos);
    EXPECT_FALSE(IPRoutingTable::addRoute(gatewayRoute, true));  // already there

    IPRoute linkRoute(net("10.60.0.0/16"), "en-a", "link#" + index);
    ASSERT_TRUE(IPRoutingTable::addRoute(linkRoute, false));
    EXPECT_NE(ns.ipOutput({"route", "show", "10.60.0.0/16"}).find("dev en-a"), std::string::npos);

    auto reject = *IPRoute::make(net("2000::/4"), ip("::1"));
    reject.isRejected = true;
    ASSERT_TRUE(IPRoutingTable::addRoute(reject, true));
    EXPECT_NE(ns.ipOutput({"-6", "route", "show", "2000::/4"}).find("unreachable 2000::/4"), std::string::npos);

    auto defaultRoute = *IPRoute::make(net("0.0.0.0/0"), ip("192.168.77.2"));
    ASSERT_TRUE(IPRoutingTable::addRoute(defaultRoute, true));

    // What the table reads back.
    auto found = IPRoutingTable::route(net("10.50.0.0/16"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->gateway(), ip("192.168.77.2"));
    EXPECT_EQ(found->interface(), "en-a");
    auto direct = IPRoutingTable::route(ip("192.168.77.9"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->linkLocalGateway(), "link#" + index);
    EXPECT_EQ(direct->interfaceAddress, ip("192.168.77.1"));
    EXPECT_TRUE(IPRoutingTable::isLinkLocal(ip("192.168.77.9")));
    EXPECT_FALSE(IPRoutingTable::isLinkLocal(ip("10.50.1.1")));
    EXPECT_EQ(IPRoutingTable::route(ip("10.60.3.3"))->linkLocalGateway(), "link#" + index);
    EXPECT_EQ(IPRoutingTable::defaultRoute(IPAddress::Family::IPv4)->gateway(), ip("192.168.77.2"));
    EXPECT_EQ(IPRoutingTable::route(ip("8.8.8.8"))->network().isDefault(), true);
    auto rejected = IPRoutingTable::route(net("2000::/4"));
    ASSERT_TRUE(rejected);
    EXPECT_TRUE(rejected->isRejected);
    EXPECT_EQ(rejected->gateway(), ip("::1"));
    EXPECT_FALSE(IPRoutingTable::ipv6Table().empty());

    EXPECT_EQ(corvantis::reachableStatus(ip("10.50.1.1")), (ReachableStatus{true, "en-a", true, false}));
    EXPECT_EQ(corvantis::reachableStatus(ip("10.50.1.1"), std::string("en-a")), (ReachableStatus{false, "en-a", true, false}));
    EXPECT_FALSE(corvantis::isReachable(ip("2001:db8::1")));
    EXPECT_EQ(corvantis::reachableStatus(ip("2001:db8::1")).networkInterfaceActive, false);

    // A link without carrier: the route stays, the address is not reachable.
    ASSERT_EQ(ns.ip({"link", "set", "en-b", "down"}), 0);
    EXPECT_TRUE(netns::waitFor([] { return !NetworkInterface::isActive("en-a"); }, std::chrono::seconds(2)));
    EXPECT_EQ(corvantis::reachableStatus(ip("192.168.77.9")), (ReachableStatus{false, "en-a", false, false}));
    ASSERT_EQ(ns.ip({"link", "set", "en-b", "up"}), 0);

    // Removing what was read back takes each route away again.
    EXPECT_TRUE(IPRoutingTable::removeRoute(*rejected));
    EXPECT_EQ(ns.ipOutput({"-6", "route", "show", "2000::/4"}), "");
    EXPECT_TRUE(IPRoutingTable::removeRoute(*found));
    EXPECT_EQ(ns.ipOutput({"route", "show", "10.50.0.0/16"}), "");
    EXPECT_TRUE(IPRoutingTable::removeRoute(*IPRoutingTable::route(net("10.60.0.0/16"))));
    EXPECT_EQ(ns.ipOutput({"route", "show", "10.60.0.0/16"}), "");
    EXPECT_FALSE(IPRoutingTable::removeRoute(gatewayRoute));
  }));
}

TEST_F(RootNetwork, OpenVPNTunnelSeenFromTheClient) {
  netns::Namespace server("vpns"), client("vpnc");
  ASSERT_TRUE(netns::linkWithVeth(server, "192.168.99.1/24", client, "192.168.99.2/24"));
  netns::OpenVPNPair vpn(server, client, "192.168.99.1", {"10.99.0.0 255.255.255.0"});
  ASSERT_TRUE(vpn.ready()) << vpn.logs();
  ASSERT_TRUE(netns::runIn(client, [&] {
    auto tunnel = NetworkInterface::fromExistingInterface("tun0");
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tunnel->mtu, 1500u);
    ASSERT_TRUE(tunnel->ipv4Address());
    EXPECT_EQ(tunnel->ipv4Address()->shortAddressAndMask(), "10.8.0.6/32");
    ASSERT_EQ(tunnel->interfaceIPv4.size(), 1u);
    EXPECT_EQ(tunnel->interfaceIPv4[0].destination, ip("10.8.0.5"));
    auto before = tunnel->trafficTotals();
    ASSERT_TRUE(before);
    EXPECT_EQ(client.exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.8.0.1"}), 0) << vpn.logs();
    auto after = tunnel->trafficTotals();
    ASSERT_TRUE(after);
    EXPECT_GE(after->out, before->out + 3 * 84);
    EXPECT_GE(after->in, before->in + 3 * 84);

    auto pushed = IPRoutingTable::route(net("10.99.0.0/24"));
    ASSERT_TRUE(pushed) << client.ipOutput({"route"});
    EXPECT_EQ(pushed->gateway(), ip("10.8.0.5"));
    EXPECT_EQ(pushed->interface(), "tun0");
    EXPECT_EQ(corvantis::reachableStatus(ip("192.168.99.1")), (ReachableStatus{true, "veth-b", true, false}));
    EXPECT_EQ(corvantis::reachableStatus(ip("10.99.0.7")), (ReachableStatus{true, "tun0", true, false}));
  }));
}

}  // namespace
