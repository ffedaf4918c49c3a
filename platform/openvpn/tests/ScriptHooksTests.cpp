#include "platform/openvpn/BSDNetworkCommands.hpp"
#include "platform/openvpn/HookRequest.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

using Commands = std::vector<CommandWords>;

TEST(BSDNetworkCommands, InterfaceFormsFollowTheTopology) {
  struct Case {
    const char* name;
    ScriptEnvironment environment;
    Commands expected;
  } cases[] = {
      {"subnet",
       {{"dev", "utun3"}, {"tun_mtu", "1400"}, {"ifconfig_local", "10.8.0.2"}, {"ifconfig_netmask", "255.255.255.0"}},
       {{"/sbin/ifconfig", "utun3", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.0", "mtu", "1400", "up"},
        {"/sbin/route", "add", "-net", "10.8.0.0", "10.8.0.2", "255.255.255.0"}}},
      {"net30",
       {{"dev", "utun3"}, {"tun_mtu", "1500"}, {"ifconfig_local", "10.8.0.6"}, {"ifconfig_remote", "10.8.0.5"}},
       {{"/sbin/ifconfig", "utun3", "10.8.0.6", "10.8.0.5", "mtu", "1500", "netmask", "255.255.255.255", "up"}}},
      {"tap",
       {{"dev", "tap0"}, {"dev_type", "tap"}, {"tun_mtu", "1500"}, {"ifconfig_local", "10.9.0.2"},
        {"ifconfig_netmask", "255.255.0.0"}},
       {{"/sbin/ifconfig", "tap0", "10.9.0.2", "netmask", "255.255.0.0", "mtu", "1500", "up"}}},
      {"ipv6 only",
       {{"dev", "utun3"}, {"tun_mtu", "1500"}, {"ifconfig_ipv6_local", "fd00::2"}, {"ifconfig_ipv6_netbits", "64"}},
       {{"/sbin/ifconfig", "utun3", "inet6", "fd00::2/64", "mtu", "1500", "up"}}},
      {"no device", {{"ifconfig_local", "10.8.0.2"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(interfaceCommands(c.environment), c.expected) << c.name;
}

TEST(BSDNetworkCommands, RoutesAreAddedAndTakenAwayInReverse) {
  ScriptEnvironment environment = {{"dev", "utun3"},
                                   {"route_vpn_gateway", "10.8.0.1"},
                                   {"route_network_1", "10.9.0.0"},
                                   {"route_netmask_1", "255.255.255.0"},
                                   {"route_gateway_1", "10.8.0.1"},
                                   {"route_network_2", "192.0.2.0"},
                                   {"route_netmask_2", "255.255.255.128"},
                                   {"route_ipv6_network_1", "2001:db8::/64"},
                                   {"route_ipv6_gateway_1", "fd00::1"},
                                   {"route_ipv6_network_2", "2001:db8:1::/48"}};
  Commands added = {{"/sbin/route", "add", "-net", "10.9.0.0", "10.8.0.1", "255.255.255.0"},
                    {"/sbin/route", "add", "-net", "192.0.2.0", "10.8.0.1", "255.255.255.128"},
                    {"/sbin/route", "add", "-inet6", "2001:db8::/64", "fd00::1"},
                    {"/sbin/route", "add", "-inet6", "2001:db8:1::/48", "-iface", "utun3"}};
  EXPECT_EQ(routeCommands(environment, true), added);
  auto removed = routeCommands(environment, false);
  ASSERT_EQ(removed.size(), added.size());
  EXPECT_EQ(removed.front(), (CommandWords{"/sbin/route", "delete", "-inet6", "2001:db8:1::/48", "-iface", "utun3"}));
  EXPECT_EQ(removed.back(), (CommandWords{"/sbin/route", "delete", "-net", "10.9.0.0", "10.8.0.1", "255.255.255.0"}));
  EXPECT_TRUE(routeCommands({{"dev", "utun3"}}, true).empty());
}

TEST(BSDNetworkCommands, RedirectGatewaySplitsTheAddressSpace) {
  ScriptEnvironment environment = {{"dev", "utun3"},
                                   {"route_vpn_gateway", "10.8.0.1"},
                                   {"route_net_gateway", "192.168.1.1"},
                                   {"trusted_ip", "198.51.100.7"}};
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> options;
    ScriptEnvironment environment;
    Commands expected;
    bool note;
  } cases[] = {
      {"def1",
       {{"redirect-gateway", "def1", "bypass-dhcp"}},
       environment,
       {{"/sbin/route", "add", "-net", "198.51.100.7", "192.168.1.1", "255.255.255.255"},
        {"/sbin/route", "add", "-net", "0.0.0.0", "10.8.0.1", "128.0.0.0"},
        {"/sbin/route", "add", "-net", "128.0.0.0", "10.8.0.1", "128.0.0.0"}},
       false},
      {"local server",
       {{"redirect-gateway", "local", "def1"}},
       environment,
       {{"/sbin/route", "add", "-net", "0.0.0.0", "10.8.0.1", "128.0.0.0"},
        {"/sbin/route", "add", "-net", "128.0.0.0", "10.8.0.1", "128.0.0.0"}},
       false},
      {"ipv6 only",
       {{"redirect-gateway", "ipv6", "!ipv4"}},
       environment,
       {{"/sbin/route", "add", "-inet6", "::/1", "-iface", "utun3"},
        {"/sbin/route", "add", "-inet6", "8000::/1", "-iface", "utun3"}},
       false},
      {"no gateway before", {{"redirect-gateway", "def1"}}, {{"dev", "utun3"}, {"route_vpn_gateway", "10.8.0.1"}}, {}, true},
      {"server over IPv6",
       {{"redirect-gateway", "def1", "ipv6"}},
       {{"dev", "utun3"}, {"route_vpn_gateway", "10.8.0.1"}, {"trusted_ip6", "2001:db8::7"}},
       {{"/sbin/route", "add", "-net", "0.0.0.0", "10.8.0.1", "128.0.0.0"},
        {"/sbin/route", "add", "-net", "128.0.0.0", "10.8.0.1", "128.0.0.0"}},
       true},
      {"other options", {{"redirect-private", "def1"}, {"route", "10.0.0.0"}}, environment, {}, false},
  };
  for (const auto& c : cases) {
    RedirectGateway redirect;
    for (const auto& option : c.options) redirect.add(option);
    std::string note;
    EXPECT_EQ(redirectGatewayCommands(c.environment, redirect, note), c.expected) << c.name;
    EXPECT_EQ(!note.empty(), c.note) << c.name;
  }
}

TEST(HookRequest, RoundTripsValuesWithLineBreaks) {
  HookRequest request{"up", {"utun3", "1500", ""}, {{"common_name", "a\\b\nc"}, {"empty", ""}, {"x", "a=b"}}};
  std::string text = request.encode();
  bool malformed = true;
  auto decoded = HookRequest::decode(text, malformed);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(malformed);
  EXPECT_EQ(decoded->kind, request.kind);
  EXPECT_EQ(decoded->arguments, request.arguments);
  EXPECT_EQ(decoded->environment, request.environment);
  // The helper's lines could not carry that value; the same request without it they can.
  EXPECT_TRUE(decoded->breaksLines());
  decoded->environment.erase("common_name");
  EXPECT_FALSE(decoded->breaksLines());

  // Incomplete text waits for more; broken text is refused.
  EXPECT_FALSE(HookRequest::decode(text.substr(0, text.size() - 1), malformed));
  EXPECT_FALSE(malformed);
  for (const char* broken : {"up\nXwhat\n\n", "up\nEnoequals\n\n", "up\nA\\q\n\n", "\n\n"}) {
    EXPECT_FALSE(HookRequest::decode(broken, malformed)) << broken;
    EXPECT_TRUE(malformed) << broken;
  }
}

TEST(HookRequest, AnUnreachableAdapterFailsTheHook) {
  char* environment[] = {nullptr};
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  int closed = dup(pipeEnds[0]);
  close(closed);
  int adapter[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, adapter), 0);
  close(adapter[0]);
  // A path, no number, a closed descriptor, one that is no socket, a connection nobody reads.
  for (const std::string& descriptor : {std::string("/nonexistent/hook.socket"), std::string(""), std::string("3x"),
                                       std::to_string(closed), std::to_string(pipeEnds[0]), std::to_string(adapter[1])})
    EXPECT_EQ(runHook(descriptor, "up", {}, environment), 1) << descriptor;
  for (int fd : {pipeEnds[0], pipeEnds[1], adapter[1]}) close(fd);
}

}  // namespace
}  // namespace platform
