#include <sys/socket.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "CorvantisCore/IP/IPRoutingTable.hpp"
#include "platform/net/Netlink.hpp"

using corvantis::IPAddress;
using corvantis::IPNetwork;
using corvantis::IPRoute;
using corvantis::IPRoutingTable;
using corvantis::ToolPaths;

namespace {

IPAddress ip(const char* text) { return *IPAddress::fromString(text); }

IPRoute viaGateway(const char* network, const char* gateway, std::optional<std::string> interface = std::nullopt) {
  return *IPRoute::make(*IPNetwork::fromStringWithMask(network), ip(gateway), std::move(interface));
}

IPRoute onLink(const char* network, const char* interface, int index) {
  return IPRoute(*IPNetwork::fromStringWithMask(network), interface, "link#" + std::to_string(index));
}

// Puts a fixed table in place of the kernel's for one test.
class FixedTable : public ::testing::Test {
 protected:
  void use(std::vector<IPRoute> v4, std::vector<IPRoute> v6 = {}) {
    IPRoutingTable::setTableSource([v4, v6](IPAddress::Family family, bool) {
      return family == IPAddress::Family::IPv4 ? v4 : v6;
    });
  }
  void TearDown() override { IPRoutingTable::setTableSource(nullptr); }
};

using Arguments = std::vector<std::string>;

TEST(RouteCommandArguments, FormsAndTrailingOptions) {
  IPRoute scoped = viaGateway("0.0.0.0/0", "10.8.0.1", "utun3");
  scoped.isInterfaceScoped = true;
  IPRoute withSource = viaGateway("10.9.0.0/16", "10.8.0.1");
  withSource.interfaceAddress = ip("10.8.0.6");
  IPRoute reject6 = viaGateway("2000::/4", "::1");
  reject6.isRejected = true;
  IPRoute blackhole = viaGateway("10.66.0.0/16", "127.0.0.1");
  blackhole.isBlackholed = true;
  IPRoute host4 = *IPRoute::make(*IPNetwork::fromString("10.1.1.1", 32), ip("10.8.0.1"));
  IPRoute v6OnLink = onLink("fd00::/64", "utun3", 7);
  IPRoute v6Gateway = viaGateway("fd01::/48", "fe80::1", "utun3");

  struct Case {
    const char* name;
    IPRoute route;
    Arguments expected;
  };
  const std::vector<Case> cases = {
      {"IPv4 gateway with interface",
       viaGateway("10.8.0.0/255.255.0.0", "10.8.0.1", "utun3"),
       {"add", "10.8.0.0", "-ifp", "utun3", "10.8.0.1", "-netmask", "255.255.0.0"}},
      {"IPv4 interface route", onLink("192.168.5.0/24", "veth0", 4),
       {"add", "192.168.5.0", "-netmask", "255.255.255.0", "-interface", "veth0"}},
      {"IPv4 host route", host4, {"add", "10.1.1.1", "10.8.0.1", "-netmask", "255.255.255.255"}},
      {"scoped route: no -ifp, -ifscope after", scoped,
       {"add", "0.0.0.0", "10.8.0.1", "-netmask", "0.0.0.0", "-ifscope", "utun3"}},
      {"interface address", withSource, {"add", "10.9.0.0", "10.8.0.1", "-netmask", "255.255.0.0", "-ifa", "10.8.0.6"}},
      {"blackhole adds nothing", blackhole, {"add", "10.66.0.0", "127.0.0.1", "-netmask", "255.255.0.0"}},
      {"IPv6 reject", reject6, {"add", "-inet6", "2000::", "::1", "-prefixlen", "4", "-reject"}},
      {"IPv6 interface route", v6OnLink, {"add", "-inet6", "fd00::", "-prefixlen", "64", "-interface", "utun3"}},
      {"IPv6 gateway keeps its scope text", v6Gateway,
       {"add", "-inet6", "fd01::", "-ifp", "utun3", v6Gateway.gateway()->addressWithScope(), "-prefixlen", "48"}},
  };
  for (const auto& c : cases) {
    auto arguments = IPRoutingTable::buildRouteCommandArguments("add", c.route);
    ASSERT_TRUE(arguments.has_value()) << c.name;
    EXPECT_EQ(*arguments, c.expected) << c.name;
  }
}

class RouteTool : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() / ("route-tool-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    record_ = directory_ / "arguments";
    script_ = directory_ / "route";
    writeScript(0);
    ToolPaths::set("/sbin/route", script_);
  }
  void TearDown() override {
    ToolPaths::set("/sbin/route", std::nullopt);
    std::filesystem::remove_all(directory_);
  }
  void writeScript(int status) {
    std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << record_.string()
                           << "\necho 'route: noise'\nexit " << status << "\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  Arguments recorded() {
    Arguments words;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) words.push_back(line);
    return words;
  }
  std::filesystem::path directory_, record_, script_;
};

TEST_F(RouteTool, AddAndRemoveRunTheMappedTool) {
  IPRoute route = viaGateway("10.8.0.0/255.255.0.0", "10.8.0.1", "utun3");
  EXPECT_TRUE(IPRoutingTable::addRoute(route, false));
  EXPECT_EQ(recorded(), (Arguments{"add", "10.8.0.0", "-ifp", "utun3", "10.8.0.1", "-netmask", "255.255.0.0", "-nostatic"}));
  EXPECT_TRUE(IPRoutingTable::addRoute(route, true));
  EXPECT_EQ(recorded().back(), "255.255.0.0");
  EXPECT_TRUE(IPRoutingTable::removeRoute(route));
  EXPECT_EQ(recorded(), (Arguments{"delete", "10.8.0.0", "-ifp", "utun3", "10.8.0.1", "-netmask", "255.255.0.0"}));
}

TEST_F(RouteTool, FailuresAreFalse) {
  writeScript(3);
  EXPECT_FALSE(IPRoutingTable::addRoute(viaGateway("10.0.0.0/8", "10.8.0.1"), true));
  ToolPaths::set("/sbin/route", directory_ / "missing");
  EXPECT_FALSE(IPRoutingTable::removeRoute(viaGateway("10.0.0.0/8", "10.8.0.1")));
}

TEST_F(RouteTool, RouteWithoutGatewayOrLinkNeverRunsTheTool) {
  IPRoute bare(*IPNetwork::fromStringWithMask("10.0.0.0/8"), "utun3");
  EXPECT_FALSE(IPRoutingTable::buildRouteCommandArguments("add", bare).has_value());
  EXPECT_FALSE(IPRoutingTable::addRoute(bare, true));
  EXPECT_FALSE(IPRoutingTable::removeRoute(bare));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST(ToolPathMap, DefaultsPointAtTheShimsInTheToolsFolder) {
  setenv("TAMBERLYN_PREFIX", "/opt/tamberlyn-test", 1);
  EXPECT_EQ(ToolPaths::resolve("/sbin/route"), "/opt/tamberlyn-test/tamberlyn-route");
  EXPECT_EQ(ToolPaths::resolve("/sbin/ifconfig"), "/opt/tamberlyn-test/tamberlyn-ifconfig");
  EXPECT_EQ(ToolPaths::resolve("/usr/bin/tar"), "/usr/bin/tar");
  unsetenv("TAMBERLYN_PREFIX");
}

TEST_F(FixedTable, LongestMatchAndTableOrder) {
  IPRoute wide = viaGateway("10.0.0.0/8", "192.168.1.1");
  IPRoute narrow = viaGateway("10.1.0.0/16", "192.168.1.2");
  IPRoute duplicate = viaGateway("10.1.0.0/16", "192.168.1.3");
  use({viaGateway("0.0.0.0/0", "192.168.1.254"), wide, narrow, duplicate});
  EXPECT_EQ(IPRoutingTable::route(ip("10.1.2.3"))->gateway(), ip("192.168.1.2"));
  EXPECT_EQ(IPRoutingTable::route(ip("10.2.0.1"))->gateway(), ip("192.168.1.1"));
  EXPECT_EQ(IPRoutingTable::route(ip("8.8.8.8"))->gateway(), ip("192.168.1.254"));
  EXPECT_EQ(IPRoutingTable::routes(ip("10.1.2.3")).size(), 4u);
  EXPECT_EQ(IPRoutingTable::route(*IPNetwork::fromStringWithMask("10.1.0.0/16"))->gateway(), ip("192.168.1.2"));
  EXPECT_FALSE(IPRoutingTable::route(*IPNetwork::fromStringWithMask("10.1.0.0/24")).has_value());
  EXPECT_FALSE(IPRoutingTable::route(ip("2001:db8::1")).has_value());
}

TEST_F(FixedTable, ScopedRoutesAndDefaults) {
  IPRoute scoped = viaGateway("0.0.0.0/0", "10.8.0.1", "utun3");
  scoped.isInterfaceScoped = true;
  IPRoute plain = viaGateway("0.0.0.0/0", "192.168.1.1", "en0");
  use({scoped, plain});
  EXPECT_EQ(IPRoutingTable::route(ip("1.1.1.1"), true, true)->interface(), "en0");
  EXPECT_EQ(IPRoutingTable::route(ip("1.1.1.1"), true, false)->interface(), "utun3");
  EXPECT_EQ(IPRoutingTable::defaultRoute(IPAddress::Family::IPv4)->interface(), "en0");
  EXPECT_EQ(IPRoutingTable::defaultRoute(IPAddress::Family::IPv4, "utun3")->interface(), "utun3");
  EXPECT_FALSE(IPRoutingTable::defaultRoute(IPAddress::Family::IPv4, "utun9").has_value());
  EXPECT_FALSE(IPRoutingTable::defaultRoute(IPAddress::Family::IPv6).has_value());
}

TEST_F(FixedTable, RouteFromSourceAddressPrefersItsScopedTwin) {
  IPRoute plain = viaGateway("0.0.0.0/0", "192.168.1.1", "en0");
  plain.interfaceAddress = ip("192.168.1.20");
  IPRoute scoped = viaGateway("0.0.0.0/0", "10.8.0.1", "utun3");
  scoped.isInterfaceScoped = true;
  scoped.interfaceAddress = ip("10.8.0.6");
  use({plain, scoped});
  EXPECT_EQ(IPRoutingTable::route(ip("1.1.1.1"), ip("10.8.0.6"))->interface(), "utun3");
  EXPECT_EQ(IPRoutingTable::route(ip("1.1.1.1"), ip("172.16.0.1"))->interface(), "en0");
}

TEST_F(FixedTable, LinkLocalNetworks) {
  use({viaGateway("0.0.0.0/0", "192.168.1.1", "en0"), onLink("192.168.1.0/24", "en0", 4)});
  EXPECT_TRUE(IPRoutingTable::isLinkLocal(ip("192.168.1.77")));
  EXPECT_FALSE(IPRoutingTable::isLinkLocal(ip("10.0.0.1")));
}

TEST_F(FixedTable, Reachability) {
  IPRoute rejected = viaGateway("2000::/4", "::1", "lo");
  rejected.isRejected = true;
  IPRoute blackholed = viaGateway("10.66.0.0/16", "127.0.0.1");
  blackholed.isBlackholed = true;
  // Interfaces that do not exist here count as active: their state cannot be told.
  use({viaGateway("0.0.0.0/0", "192.168.1.1", "nosuch0"), blackholed}, {rejected});
  using corvantis::ReachableStatus;
  EXPECT_EQ(corvantis::reachableStatus(ip("1.1.1.1")), (ReachableStatus{true, "nosuch0", true, false}));
  EXPECT_TRUE(corvantis::isReachable(ip("1.1.1.1")));
  EXPECT_EQ(corvantis::reachableStatus(ip("1.1.1.1"), "nosuch0"), (ReachableStatus{false, "nosuch0", true, false}));
  EXPECT_EQ(corvantis::reachableStatus(ip("1.1.1.1"), "utun3"), (ReachableStatus{true, "nosuch0", true, false}));
  EXPECT_EQ(corvantis::reachableStatus(ip("10.66.1.1")), (ReachableStatus{false, "", false, false}));
  EXPECT_EQ(corvantis::reachableStatus(ip("2001:db8::1")), (ReachableStatus{false, "lo", false, false}));
  EXPECT_EQ(corvantis::reachableStatus(ip("fd00::1")), ReachableStatus{});
}

platform::RouteEntry entry(int family, unsigned prefix, std::vector<std::uint8_t> destination, std::uint8_t type = RTN_UNICAST) {
  platform::RouteEntry e;
  e.family = family;
  e.prefixLength = prefix;
  e.destination = std::move(destination);
  e.type = type;
  e.table = RT_TABLE_MAIN;
  return e;
}

TEST(KernelRoutes, BecomeTheRoutesThisSystemExpects) {
  auto gateway = entry(AF_INET, 16, {10, 8, 0, 0});
  gateway.gateway = {10, 8, 0, 5};
  gateway.outputInterface = 1;
  gateway.preferredSource = {10, 8, 0, 6};
  auto route = IPRoutingTable::routeFromKernel(gateway, true);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->network().mask(), "255.255.0.0");
  EXPECT_EQ(route->gateway(), ip("10.8.0.5"));
  EXPECT_EQ(route->interface(), "lo");
  EXPECT_EQ(route->interfaceAddress, ip("10.8.0.6"));
  EXPECT_FALSE(route->isInterfaceScoped);

  auto direct = entry(AF_INET, 24, {192, 168, 9, 0});
  direct.outputInterface = 1;
  route = IPRoutingTable::routeFromKernel(direct, true);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->linkLocalGateway(), "link#1");
  EXPECT_FALSE(route->gateway().has_value());
  direct.outputInterface = 0;
  EXPECT_FALSE(IPRoutingTable::routeFromKernel(direct, true).has_value());

  auto defaultRoute = entry(AF_INET6, 0, {});
  defaultRoute.gateway = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  defaultRoute.outputInterface = 1;
  route = IPRoutingTable::routeFromKernel(defaultRoute, true);
  ASSERT_TRUE(route);
  EXPECT_TRUE(route->isDefault());
  EXPECT_EQ(route->gateway()->linkLocalScope(), 1);

  for (std::uint8_t type : {std::uint8_t(RTN_UNREACHABLE), std::uint8_t(RTN_PROHIBIT), std::uint8_t(RTN_BLACKHOLE)}) {
    auto blocked = entry(AF_INET6, 4, {0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, type);
    blocked.outputInterface = 1;
    route = IPRoutingTable::routeFromKernel(blocked, true);
    ASSERT_TRUE(route) << int(type);
    EXPECT_EQ(route->gateway(), ip("::1"));
    EXPECT_EQ(route->isRejected, type != RTN_BLACKHOLE);
    EXPECT_EQ(route->isBlackholed, type == RTN_BLACKHOLE);
    Arguments expected{"delete", "-inet6", "2000::", "-ifp", "lo", "::1", "-prefixlen", "4"};
    if (type != RTN_BLACKHOLE) expected.push_back("-reject");
    EXPECT_EQ(IPRoutingTable::buildRouteCommandArguments("delete", *route), expected);
  }

  auto cloned = entry(AF_INET, 32, {1, 1, 1, 1});
  cloned.gateway = {10, 8, 0, 5};
  cloned.flags = RTM_F_CLONED;
  EXPECT_FALSE(IPRoutingTable::routeFromKernel(cloned, true).has_value());
  route = IPRoutingTable::routeFromKernel(cloned, false);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->network().mask(), "255.255.255.255");

  auto wrongLength = entry(AF_INET, 33, {1, 1, 1, 1});
  wrongLength.gateway = {10, 8, 0, 5};
  EXPECT_FALSE(IPRoutingTable::routeFromKernel(wrongLength, false).has_value());
}

}  // namespace
