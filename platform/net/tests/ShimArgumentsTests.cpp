/*
 * Checks the two parsers that turn route-style and ifconfig-style words into a RouteCommand or an
 * IfconfigCommand, or into an error string when the words are refused. Tables pair a word list
 * with the fields it must produce, and addresses are compared as raw network-order bytes. Refused
 * lists go through the parser and then through the tool function, which must answer with its own
 * exit status. The last test starts the built programs and compares their status and printed
 * message, so the path from process arguments to exit code is covered too.
 */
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
    // Empty when no word names an interface; the comparison expects an empty string then.
    std::string interface;
    bool reject;
    // Expected true unless "-nostatic" is among the words, and deletions and reject routes are no
    // exception.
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
    // This has to be fatal because command is dereferenced below. The streamed text is evaluated
    // only on failure, when parsed does hold the error string, so std::get does not throw for an
    // accepted list.
    ASSERT_NE(command, nullptr) << c.arguments[1] << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(command->add, c.add);
    const auto& change = command->change;
    EXPECT_EQ(change.family, c.family);
    EXPECT_EQ(change.destination, bytes(c.family, c.destination));
    EXPECT_EQ(change.prefixLength, c.prefix);
    // An empty vector stands for no gateway, as opposed to a gateway of all zero bytes.
    EXPECT_EQ(change.gateway, c.gateway ? bytes(c.family, c.gateway) : std::vector<std::uint8_t>{});
    EXPECT_EQ(change.interface, c.interface);
    EXPECT_EQ(change.reject, c.reject);
    EXPECT_EQ(change.isStatic, c.isStatic);
  }
  // "-ifa" is checked apart from the table, as preferredSource has no column there. If the words
  // were refused, std::get would throw and the test would fail.
  auto withSource = std::get<RouteCommand>(platform::parseRouteArguments(
      {"add", "10.9.0.0", "10.8.0.1", "-netmask", "255.255.0.0", "-ifa", "10.8.0.6"}));
  EXPECT_EQ(withSource.change.preferredSource, bytes(AF_INET, "10.8.0.6"));
}

// The exact lists OpenVPN's commands come in, as the adapter builds them for a point-to-point
// tun, a subnet tun (gateway: its own address), a tap, IPv6 and redirect-gateway.
TEST(RouteShim, AcceptsOpenVPNsForms) {
  struct Case {
    Words arguments;
    bool add;
    int family;
    const char* destination;
    unsigned prefix;
    const char* gateway;  // nullptr: none
    std::string interface;
  };
  const std::vector<Case> cases = {
      {{"add", "-net", "10.8.0.0", "10.8.0.5", "255.255.255.0"}, true, AF_INET, "10.8.0.0", 24, "10.8.0.5", ""},
      {{"delete", "-net", "10.8.0.0", "10.8.0.5", "255.255.255.0"}, false, AF_INET, "10.8.0.0", 24, "10.8.0.5", ""},
      {{"add", "-net", "10.232.0.0", "10.232.0.2", "255.255.255.0"}, true, AF_INET, "10.232.0.0", 24, "10.232.0.2", ""},
      {{"add", "-net", "10.231.0.1", "10.231.0.254", "255.255.255.255"}, true, AF_INET, "10.231.0.1", 32, "10.231.0.254", ""},
      {{"add", "-net", "0.0.0.0", "10.8.0.5", "128.0.0.0"}, true, AF_INET, "0.0.0.0", 1, "10.8.0.5", ""},
      {{"add", "-net", "128.0.0.0", "10.8.0.5", "128.0.0.0"}, true, AF_INET, "128.0.0.0", 1, "10.8.0.5", ""},
      {{"add", "-net", "10.9.1.7", "10.8.0.5", "255.255.0.0"}, true, AF_INET, "10.9.0.0", 16, "10.8.0.5", ""},
      {{"add", "-inet6", "fd33::/64", "fd32:1::1"}, true, AF_INET6, "fd33::", 64, "fd32:1::1", ""},
      {{"delete", "-inet6", "fd33::/64", "fd32:1::1"}, false, AF_INET6, "fd33::", 64, "fd32:1::1", ""},
      {{"add", "-inet6", "fd34::/48", "-iface", "utun3"}, true, AF_INET6, "fd34::", 48, nullptr, "utun3"},
      {{"delete", "-inet6", "fd34::/48", "-iface", "utun3"}, false, AF_INET6, "fd34::", 48, nullptr, "utun3"},
      {{"add", "-inet6", "::/1", "-iface", "utun3"}, true, AF_INET6, "::", 1, nullptr, "utun3"},
      {{"add", "-inet6", "8000::/1", "-iface", "utun3"}, true, AF_INET6, "8000::", 1, nullptr, "utun3"},
      {{"add", "-inet6", "fd35::/64", "fe80::1%utun3"}, true, AF_INET6, "fd35::", 64, "fe80::1", "utun3"},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parseRouteArguments(c.arguments);
    auto* command = std::get_if<RouteCommand>(&parsed);
    // Index 2 is the destination in these forms, because "-net" or "-inet6" takes index 1.
    ASSERT_NE(command, nullptr) << c.arguments[2] << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(command->add, c.add);
    const auto& change = command->change;
    EXPECT_EQ(change.family, c.family);
    EXPECT_EQ(change.destination, bytes(c.family, c.destination)) << c.arguments[2];
    EXPECT_EQ(change.prefixLength, c.prefix) << c.arguments[2];
    EXPECT_EQ(change.gateway, c.gateway ? bytes(c.family, c.gateway) : std::vector<std::uint8_t>{});
    EXPECT_EQ(change.interface, c.interface);
    EXPECT_FALSE(change.reject);
    EXPECT_TRUE(change.isStatic);
    // Only a gateway can turn out to be the device's own address.
    EXPECT_EQ(command->onLinkWhenGatewayIsLocal, c.gateway != nullptr);
  }
}

TEST(RouteShim, RefusesEverythingElse) {
  const std::vector<Words> cases = {
      {},
      {"get", "10.0.0.0"},
      {"add", "-net", "10.8.0.0", "10.8.0.1"},
      {"add", "-net", "10.8.0.0", "10.8.0.1", "255.0.255.0"},
      {"add", "-net", "10.8.0.0", "10.8.0.1", "255.255.0.0", "-nostatic"},
      {"add", "-net", "10.8.0.0", "-interface", "255.255.0.0"},
      {"add", "-net", "fd00::", "fd00::1", "255.255.0.0"},
      {"get", "-net", "10.8.0.0", "10.8.0.1", "255.255.0.0"},
      {"add", "-inet6", "fd00::/129", "fd00::1"},
      {"add", "-inet6", "fd00::/", "fd00::1"},
      {"add", "-inet6", "10.8.0.0/16", "fd00::1"},
      {"add", "-inet6", "fd00::/64", "10.8.0.1"},
      {"add", "-inet6", "fd00::/64", "-iface"},
      {"add", "-inet6", "fd00::/64", "-iface", "../etc"},
      {"add", "-inet6", "fd00::/64", "-interface", "utun3"},
      {"add", "-inet6", "fd00::/64", "fd00::1", "-prefixlen", "64"},
      {"add", "-inet6", "fd00::/64", "fd00::1%a b"},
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
    // The same list must also be refused by the tool function. Status 64 is kept for refused
    // arguments, apart from the 1 returned when well-formed words cannot be carried out.
    EXPECT_EQ(platform::runRouteTool(arguments, output, error), 64);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind("route: ", 0), 0u) << error;
  }
}

TEST(IfconfigShim, AcceptsOpenVPNsAddressForms) {
  struct Case {
    Words arguments;
    int family;
    const char* local;
    const char* peer;  // nullptr: none
    unsigned prefix;
    // False only where the address is given as its own peer; such a row also expects no peer.
    bool prefixRoute;
    unsigned mtu;
  };
  // The place of "mtu" depends on the form: the point-to-point row has it before "netmask", the
  // other IPv4 rows after it.
  const std::vector<Case> cases = {
      // point-to-point tun
      {{"utun3", "10.8.0.6", "10.8.0.5", "mtu", "1500", "netmask", "255.255.255.255", "up"},
       AF_INET, "10.8.0.6", "10.8.0.5", 32, true, 1500},
      // subnet tun: its own address as the peer, the subnet route comes from route
      {{"utun3", "10.232.0.2", "10.232.0.2", "netmask", "255.255.255.0", "mtu", "1400", "up"},
       AF_INET, "10.232.0.2", nullptr, 24, false, 1400},
      // tap
      {{"tap0", "10.9.0.2", "netmask", "255.255.255.0", "mtu", "1500", "up"}, AF_INET, "10.9.0.2", nullptr, 24, true, 1500},
      {{"utun3", "inet6", "fd32:1::1000/64", "mtu", "1500", "up"}, AF_INET6, "fd32:1::1000", nullptr, 64, true, 1500},
      {{"utun3", "inet6", "2001:db8::2/128", "mtu", "1280", "up"}, AF_INET6, "2001:db8::2", nullptr, 128, true, 1280},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parseIfconfigArguments(c.arguments);
    auto* command = std::get_if<IfconfigCommand>(&parsed);
    ASSERT_NE(command, nullptr) << c.arguments[2] << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(command->interface, c.arguments[0]);
    EXPECT_FALSE(command->destroy);
    EXPECT_EQ(command->change.mtu, c.mtu);
    // up is an optional, so this fails both for false and for a value that was never set.
    EXPECT_EQ(command->change.up, true);
    // Fatal, because the lines below read through the optional.
    ASSERT_TRUE(command->address.has_value());
    EXPECT_EQ(command->address->family, c.family);
    EXPECT_EQ(command->address->local, bytes(c.family, c.local)) << c.arguments[2];
    EXPECT_EQ(command->address->peer, c.peer ? bytes(c.family, c.peer) : std::vector<std::uint8_t>{});
    EXPECT_EQ(command->address->prefixLength, c.prefix);
    EXPECT_EQ(command->address->prefixRoute, c.prefixRoute);
  }
}

// The forms that configure an interface piece by piece: addresses added, the MTU alone.
TEST(IfconfigShim, AliasFormsChangeOnlyWhatTheyName) {
  struct Case {
    Words arguments;
    int family;  // 0: no address
    const char* local;
    const char* peer;
    unsigned prefix;
    bool prefixRoute;
    // Expected only for the IPv4 address without a peer. An address given as its own peer gets
    // none, and neither does IPv6.
    bool broadcast;
  };
  const std::vector<Case> cases = {
      {{"utun3", "10.8.0.2", "10.8.0.1", "netmask", "255.255.255.0", "add"}, AF_INET, "10.8.0.2", "10.8.0.1", 24, true, false},
      {{"utun3", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.0", "add"}, AF_INET, "10.8.0.2", nullptr, 24, false, false},
      {{"vtap0", "inet", "10.9.0.2", "netmask", "255.255.0.0", "add"}, AF_INET, "10.9.0.2", nullptr, 16, true, true},
      {{"utun3", "inet6", "fd00::2/64"}, AF_INET6, "fd00::2", nullptr, 64, true, false},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parseIfconfigArguments(c.arguments);
    auto* command = std::get_if<IfconfigCommand>(&parsed);
    ASSERT_NE(command, nullptr) << c.arguments[2] << ": " << std::get<std::string>(parsed);
    // An empty optional means the setting was not named, which differs from a request for false or
    // zero.
    EXPECT_FALSE(command->change.mtu.has_value());
    EXPECT_FALSE(command->change.up.has_value());
    ASSERT_TRUE(command->address.has_value());
    EXPECT_EQ(command->address->local, bytes(c.family, c.local));
    EXPECT_EQ(command->address->peer, c.peer ? bytes(c.family, c.peer) : std::vector<std::uint8_t>{});
    EXPECT_EQ(command->address->prefixLength, c.prefix);
    EXPECT_EQ(command->address->prefixRoute, c.prefixRoute);
    EXPECT_EQ(command->address->broadcast, c.broadcast);
  }
  auto mtu = std::get<IfconfigCommand>(platform::parseIfconfigArguments({"utun3", "mtu", "1400"}));
  EXPECT_EQ(mtu.change.mtu, 1400u);
  EXPECT_FALSE(mtu.change.up.has_value());
  auto ether = std::get<IfconfigCommand>(platform::parseIfconfigArguments({"vtap0", "ether", "02:00:5e:10:00:01"}));
  // The octets are read as hexadecimal, so "10" is 0x10, or 16.
  EXPECT_EQ(ether.change.hardwareAddress, (std::array<std::uint8_t, 6>{2, 0, 0x5e, 0x10, 0, 1}));
  // The query form is the tool's, not a change.
  std::string output, error;
  // An interface name alone is well formed, so a missing interface gives 1 and not 64.
  EXPECT_EQ(platform::runIfconfigTool({"nosuch0"}, output, error), 1);
  EXPECT_EQ(error, "ifconfig: interface nosuch0 does not exist\n");
  EXPECT_EQ(output, "");
}

TEST(IfconfigShim, FormsAndRefusals) {
  auto mtu = std::get<IfconfigCommand>(platform::parseIfconfigArguments({"feth20", "mtu", "1500", "up"}));
  EXPECT_EQ(mtu.interface, "feth20");
  EXPECT_EQ(mtu.change.mtu, 1500u);
  EXPECT_EQ(mtu.change.up, true);
  // Mixed case and a single digit are accepted: "1A" is 0x1a and "b" is 0x0b.
  auto lladdr = std::get<IfconfigCommand>(platform::parseIfconfigArguments({"feth20", "lladdr", "02:1A:b:3c:4d:5e"}));
  EXPECT_EQ(lladdr.change.hardwareAddress, (std::array<std::uint8_t, 6>{2, 0x1a, 0x0b, 0x3c, 0x4d, 0x5e}));
  EXPECT_FALSE(lladdr.change.up.has_value());
  EXPECT_TRUE(std::get<IfconfigCommand>(platform::parseIfconfigArguments({"feth20", "destroy"})).destroy);
  EXPECT_EQ(std::get<IfconfigCommand>(platform::parseIfconfigArguments({"en5", "up"})).change.up, true);

  // Word order and completeness count as much as the values. Without a peer, "mtu" before
  // "netmask" is refused, although the same words the other way round are accepted. An IPv6
  // address followed by "up" needs the MTU between them, and its prefix has to be written out. A
  // hardware address must have exactly six octets, so five and seven both fail. An MTU of 0 or
  // "15x0" is refused as well.
  const std::vector<Words> refused = {
      {},
      {"feth20", "create"},
      {"feth1020", "peer", "feth20"},
      {"utun10", "10.8.0.6", "10.8.0.5", "mtu", "1500", "netmask", "255.255.255.255"},
      {"utun10", "10.8.0.6", "mtu", "1500", "netmask", "255.255.255.0", "up"},
      {"utun10", "10.8.0.6", "10.8.0.5", "mtu", "1500", "netmask", "255.0.255.255", "up"},
      {"utun10", "10.8.0.6", "fd00::5", "mtu", "1500", "netmask", "255.255.255.255", "up"},
      {"utun10", "10.8.0.6", "10.8.0.5", "mtu", "0", "netmask", "255.255.255.255", "up"},
      {"utun10", "-a", "10.8.0.5", "mtu", "1500", "netmask", "255.255.255.255", "up"},
      {"utun10", "10.8.0.300", "netmask", "255.255.255.0", "mtu", "1500", "up"},
      {"utun10", "inet6", "fd00::2", "mtu", "1500", "up"},
      {"utun10", "inet6", "fd00::2/129", "mtu", "1500", "up"},
      {"utun10", "inet6", "10.8.0.6/24", "mtu", "1500", "up"},
      {"utun10", "inet6", "fd00::2/64", "up"},
      {"../x", "inet6", "fd00::2/64", "mtu", "1500", "up"},
      {"feth20", "mtu", "0", "up"},
      {"feth20", "mtu", "15x0"},
      {"tap0", "inet", "10.9.0.2", "netmask", "255.0.255.0", "add"},
      {"utun3", "10.8.0.6", "10.8.0.5", "netmask", "255.255.255.0", "delete"},
      {"utun3", "inet6", "fd00::2"},
      {"feth20", "ether", "02:1a"},
      {"feth20", "lladdr", "02:1a:0b:3c:4d"},
      {"feth20", "lladdr", "02:1a:0b:3c:4d:5e:6f"},
      {"-a", "up"},
  };
  for (const auto& arguments : refused) {
    EXPECT_TRUE(std::holds_alternative<std::string>(platform::parseIfconfigArguments(arguments)))
        << (arguments.empty() ? "(empty)" : arguments.back());
    std::string output, error;
    EXPECT_EQ(platform::runIfconfigTool(arguments, output, error), 64);
  }
}

}  // namespace

#include "tests/support/NetnsHarness.hpp"

namespace {

TEST(ShimPrograms, RefuseWithAMessageAndStatus64) {
  // Adjacent string literals are joined here, so the build has to define the macro as a quoted
  // string.
  const std::string bin = TAMBERLYN_BINARY_DIR "/platform/net/";
  std::string output;
  EXPECT_EQ(netns::run({bin + "tamberlyn-route", "add", "-net", "10.8.0.0", "10.8.0.1"}, std::chrono::seconds(10), &output),
            64);
  // The whole text is compared, newline included. The message repeats the words after the program
  // name, joined by single spaces; this list is refused because the mask is missing.
  EXPECT_EQ(output, "route: unsupported arguments: add -net 10.8.0.0 10.8.0.1\n");
  EXPECT_EQ(netns::run({bin + "tamberlyn-ifconfig", "utun3", "create"}, std::chrono::seconds(10), &output), 64);
  EXPECT_EQ(output, "ifconfig: unsupported arguments: utun3 create\n");
}

}  // namespace
