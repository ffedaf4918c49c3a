#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "platform/net/IfconfigCommand.hpp"
#include "platform/net/RouteCommand.hpp"

using platform::IfconfigCommand;
using platform::RouteCommand;

namespace {

using Words = std::vector<std::string>;

std::vector<std::uint8_t> bytes(int family, const char* text) {
  std::uint8_t b[16];
  inet_pton(family, text, b);
  return {b, b + (family == AF_INET ? 4 : 16)};
}

TEST(RouteShim, AcceptsTheFormsTheRoutingTableBuilds) {
  struct Case {
    Words arguments;
    bool add;
    int family;
    const char* destination;
    unsigned prefix;
    const char* gateway;  // nullptr: none
    std::string interface;
    bool reject;
    bool isStatic;
  };
  const std::vector<Case> cases = {
      {{"add", "10.8.0.0", "-ifp", "utun3", "10.8.0.1", "-netmask", "255.255.0.0", "-nostatic"},
       true, AF_INET, "10.8.0.0", 16, "10.8.0.1", "utun3", false, false},
      {{"delete", "10.8.0.0", "10.8.0.1", "-netmask", "255.255.0.0"}, false, AF_INET, "10.8.0.0", 16, "10.8.0.1", "", false, true},
      {{"add", "192.168.5.7", "-netmask", "255.255.255.0", "-interface", "veth0"},
       true, AF_INET, "192.168.5.0", 24, nullptr, "veth0", false, true},
      {{"add", "-inet6", "2000::", "::1", "-prefixlen", "4", "-reject"}, true, AF_INET6, "2000::", 4, nullptr, "", true, true},
      {{"add", "-inet6", "fd00::", "-prefixlen", "64", "-interface", "utun3"}, true, AF_INET6, "fd00::", 64, nullptr, "utun3", false, true},
      {{"add", "-inet6", "fd01::", "-ifp", "utun3", "fe80::1%utun3", "-prefixlen", "48"},
       true, AF_INET6, "fd01::", 48, "fe80::1", "utun3", false, true},
      {{"add", "0.0.0.0", "10.8.0.1", "-netmask", "0.0.0.0", "-ifscope", "utun3", "-ifa", "10.8.0.6"},
       true, AF_INET, "0.0.0.0", 0, "10.8.0.1", "utun3", false, true},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parseRouteArguments(c.arguments);
    auto* command = std::get_if<RouteCommand>(&parsed);
    ASSERT_NE(command, nullptr) << c.arguments[1] << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(command->add, c.add);
    const auto& change = command->change;
    EXPECT_EQ(change.family, c.family);
    EXPECT_EQ(change.destination, bytes(c.family, c.destination));
    EXPECT_EQ(change.prefixLength, c.prefix);
    EXPECT_EQ(change.gateway, c.gateway ? bytes(c.family, c.gateway) : std::vector<std::uint8_t>{});
    EXPECT_EQ(change.interface, c.interface);
    EXPECT_EQ(change.reject, c.reject);
    EXPECT_EQ(change.isStatic, c.isStatic);
  }
  auto withSource = std::get<RouteCommand>(platform::parseRouteArguments(
      {"add", "10.9.0.0", "10.8.0.1", "-netmask", "255.255.0.0", "-ifa", "10.8.0.6"}));
  EXPECT_EQ(withSource.change.preferredSource, bytes(AF_INET, "10.8.0.6"));
}

TEST(RouteShim, RefusesEverythingElse) {
  const std::vector<Words> cases = {
      {},
      {"get", "10.0.0.0"},
      {"add", "-net", "10.8.0.0", "10.8.0.1", "255.255.0.0"},  // the classic BSD positional form
      {"add", "10.8.0.0", "10.8.0.1"},
      {"add", "10.8.0.0", "10.8.0.1", "-netmask", "255.0.255.0"},
      {"add", "10.8.0.0", "10.8.0.1", "-netmask", "255.255.0.0", "-nostatic", "-reject"},
      {"delete", "10.8.0.0", "10.8.0.1", "-netmask", "255.255.0.0", "-nostatic"},
      {"add", "-inet6", "2000::", "::1", "-prefixlen", "129"},
      {"add", "-inet6", "2000::", "::1", "-netmask", "255.255.0.0"},
      {"add", "10.8.0.0", "::1", "-netmask", "255.255.0.0"},
      {"add", "10.8.0.0", "-netmask", "255.255.0.0", "-interface", "../etc"},
      {"add", "10.8.0.0", "-netmask", "255.255.0.0", "-interface", "a-name-longer-than-15"},
      {"add", "10.8.0.0", "-ifp", "utun3", "10.8.0.1", "-netmask", "255.255.0.0", "-ifscope", "utun4"},
      {"add", "10.8.0.0", "10.8.0.1", "-netmask", "255.255.0.0", "extra"},
  };
  for (const auto& arguments : cases) {
    auto parsed = platform::parseRouteArguments(arguments);
    EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << (arguments.empty() ? "(empty)" : arguments.back());
    std::string output, error;
    EXPECT_EQ(platform::runRouteTool(arguments, output, error), 64);
    EXPECT_EQ(error.rfind("route: ", 0), 0u) << error;
  }
}

TEST(IfconfigShim, FormsAndRefusals) {
  auto mtu = std::get<IfconfigCommand>(platform::parseIfconfigArguments({"feth20", "mtu", "1500", "up"}));
  EXPECT_EQ(mtu.interface, "feth20");
  EXPECT_EQ(mtu.change.mtu, 1500u);
  EXPECT_EQ(mtu.change.up, true);
  auto lladdr = std::get<IfconfigCommand>(platform::parseIfconfigArguments({"feth20", "lladdr", "02:1A:b:3c:4d:5e"}));
  EXPECT_EQ(lladdr.change.hardwareAddress, (std::array<std::uint8_t, 6>{2, 0x1a, 0x0b, 0x3c, 0x4d, 0x5e}));
  EXPECT_FALSE(lladdr.change.up.has_value());
  EXPECT_TRUE(std::get<IfconfigCommand>(platform::parseIfconfigArguments({"feth20", "destroy"})).destroy);
  EXPECT_EQ(std::get<IfconfigCommand>(platform::parseIfconfigArguments({"en5", "up"})).change.up, true);

  const std::vector<Words> refused = {
      {},
      {"utun3"},
      {"feth20", "create"},
      {"feth1020", "peer", "feth20"},
      {"utun10", "10.8.0.6", "10.8.0.5", "mtu", "1500", "netmask", "255.255.255.255", "up"},
      {"feth20", "mtu", "0", "up"},
      {"feth20", "mtu", "1500"},
      {"feth20", "lladdr", "02:1a:0b:3c:4d"},
      {"feth20", "lladdr", "02:1a:0b:3c:4d:5e:6f"},
      {"-a", "up"},
  };
  for (const auto& arguments : refused) {
    EXPECT_TRUE(std::holds_alternative<std::string>(platform::parseIfconfigArguments(arguments)))
        << (arguments.empty() ? "(empty)" : arguments.back());
    std::string error;
    EXPECT_EQ(platform::runIfconfigTool(arguments, error), 64);
  }
}

}  // namespace

#include "tools/netns/NetnsHarness.hpp"

namespace {

TEST(ShimPrograms, RefuseWithAMessageAndStatus64) {
  const std::string bin = TAMBERLYN_BINARY_DIR "/platform/net/";
  std::string output;
  EXPECT_EQ(netns::run({bin + "tamberlyn-route", "add", "-net", "10.8.0.0", "10.8.0.1", "255.255.0.0"},
                       std::chrono::seconds(10), &output),
            64);
  EXPECT_EQ(output, "route: unsupported arguments: add -net 10.8.0.0 10.8.0.1 255.255.0.0\n");
  EXPECT_EQ(netns::run({bin + "tamberlyn-ifconfig", "utun3"}, std::chrono::seconds(10), &output), 64);
  EXPECT_EQ(output, "ifconfig: unsupported arguments: utun3\n");
}

}  // namespace
