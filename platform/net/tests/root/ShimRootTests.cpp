// The shims' OpenVPN forms against the kernel, in a namespace of this test's own.
#include <gtest/gtest.h>

#include "platform/net/RouteCommand.hpp"
#include "tests/support/NetnsHarness.hpp"

namespace {

using Words = std::vector<std::string>;

// Ends in a slash so that a program name can be appended directly.
const std::string shimFolder = TAMBERLYN_BINARY_DIR "/platform/net/";

// One command and the state expected after it. present and absent hold plain substrings of the
// `ip` output, not whole lines, so an absent fragment must not occur anywhere in the text that
// show produces.
struct Step {
  Words command;               // the shim's name first
  Words show;                  // the `ip` words that show the result
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Runs the steps in order in one namespace, so a step can build on the addresses and routes left
// by those before it. Each command must exit with 0 before its result is looked up.
void runSteps(const netns::Namespace& ns, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    // The steps are const and the failure text wants the short name, so the folder is put in front
    // of a copy.
    Words argv(step.command);
    argv[0] = shimFolder + argv[0];
    std::string said;
    const std::string what = [&] {
      std::string text;
      for (const auto& w : step.command) text += (text.empty() ? "" : " ") + w;
      return text;
    }();
    // A fatal failure returns from this function only. The remaining steps are dropped, but the
    // calling test goes on with whatever follows its runSteps call.
    ASSERT_EQ(ns.exec(argv, std::chrono::seconds(10), &said), 0) << what << ": " << said;
    const std::string shown = ns.ipOutput(step.show);
    for (const auto& fragment : step.present) EXPECT_NE(shown.find(fragment), std::string::npos) << what << " -> " << shown;
    for (const auto& fragment : step.absent) EXPECT_EQ(shown.find(fragment), std::string::npos) << what << " -> " << shown;
  }
}

// Gives each test a fresh namespace with two tun devices and one tap, so no test sees the
// addresses or routes of another.
class ShimRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once with ns_ still null. The test body is not run then, but
    // TearDown is, and resetting a null pointer does nothing.
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<netns::Namespace>("shims");
    ASSERT_EQ(ns_->ip({"tuntap", "add", "dev", "tmbtun0", "mode", "tun"}), 0);
    ASSERT_EQ(ns_->ip({"tuntap", "add", "dev", "tmbtun1", "mode", "tun"}), 0);
    ASSERT_EQ(ns_->ip({"tuntap", "add", "dev", "tmbtap0", "mode", "tap"}), 0);
  }
  // Everything made lives in the namespace and goes with it.
  void TearDown() override { ns_.reset(); }
  // A pointer, so that the namespace is made only after the root check and can be released in
  // TearDown.
  std::unique_ptr<netns::Namespace> ns_;
};

TEST_F(ShimRoot, PointToPointTunAddressesAndRoutesComeAndGo) {
  const Words addr = {"addr", "show", "dev", "tmbtun0"};
  const Words route = {"route", "show"};
  const Words route6 = {"-6", "route", "show"};
  runSteps(*ns_, {
      {{"tamberlyn-ifconfig", "tmbtun0", "10.8.0.6", "10.8.0.5", "mtu", "1400", "netmask", "255.255.255.255", "up"},
       addr, {"inet 10.8.0.6 peer 10.8.0.5/32", "mtu 1400", ",UP"}, {"brd 10."}},
      {{"tamberlyn-ifconfig", "tmbtun0", "inet6", "fd32:1::1000/64", "mtu", "1400", "up"},
       addr, {"inet6 fd32:1::1000/64"}, {}},
      {{"tamberlyn-route", "add", "-net", "10.9.0.0", "10.8.0.5", "255.255.0.0"}, route, {"10.9.0.0/16 via 10.8.0.5 dev tmbtun0"}, {}},
      {{"tamberlyn-route", "add", "-net", "0.0.0.0", "10.8.0.5", "128.0.0.0"}, route, {"0.0.0.0/1 via 10.8.0.5 dev tmbtun0"}, {}},
      {{"tamberlyn-route", "add", "-inet6", "fd33::/64", "fd32:1::1"}, route6, {"fd33::/64 via fd32:1::1 dev tmbtun0"}, {}},
      {{"tamberlyn-route", "add", "-inet6", "fd34::/48", "-iface", "tmbtun0"}, route6, {"fd34::/48 dev tmbtun0"}, {}},
      {{"tamberlyn-route", "add", "-inet6", "8000::/1", "-iface", "tmbtun0"}, route6, {"8000::/1 dev tmbtun0"}, {}},
      {{"tamberlyn-route", "delete", "-net", "10.9.0.0", "10.8.0.5", "255.255.0.0"}, route, {"0.0.0.0/1"}, {"10.9.0.0/16"}},
      {{"tamberlyn-route", "delete", "-net", "0.0.0.0", "10.8.0.5", "128.0.0.0"}, route, {}, {"0.0.0.0/1"}},
      {{"tamberlyn-route", "delete", "-inet6", "fd33::/64", "fd32:1::1"}, route6, {"fd34::/48"}, {"fd33::"}},
      {{"tamberlyn-route", "delete", "-inet6", "fd34::/48", "-iface", "tmbtun0"}, route6, {}, {"fd34::"}},
      {{"tamberlyn-route", "delete", "-inet6", "8000::/1", "-iface", "tmbtun0"}, route6, {"fd32:1::/64"}, {"8000::"}},
      {{"tamberlyn-ifconfig", "tmbtun0", "destroy"}, {"addr", "show"}, {}, {"tmbtun0", "10.8.0.6", "fd32:1::1000"}},
  });
}

TEST_F(ShimRoot, SubnetTunGetsItsSubnetThroughItsOwnAddress) {
  const Words route = {"route", "show"};
  runSteps(*ns_, {
      {{"tamberlyn-ifconfig", "tmbtun1", "10.232.0.2", "10.232.0.2", "netmask", "255.255.255.0", "mtu", "1500", "up"},
       {"addr", "show", "dev", "tmbtun1"}, {"inet 10.232.0.2/24", "noprefixroute"}, {"peer", "brd 10."}},
      {{"tamberlyn-ifconfig", "tmbtun1", "10.232.0.2", "10.232.0.2", "netmask", "255.255.255.0", "mtu", "1500", "up"},
       {"-4", "addr", "show", "dev", "tmbtun1"}, {"inet 10.232.0.2/24"}, {}},  // run again, as on a restart
      {{"tamberlyn-route", "add", "-net", "10.232.0.0", "10.232.0.2", "255.255.255.0"}, route,
       {"10.232.0.0/24 dev tmbtun1"}, {"via"}},
      {{"tamberlyn-route", "delete", "-net", "10.232.0.0", "10.232.0.2", "255.255.255.0"}, route, {}, {"10.232.0.0/24"}},
  });
  // The repeated ifconfig step did not look for a broadcast address, so its absence is checked
  // once more at the end.
  EXPECT_EQ(ns_->ipOutput({"-4", "addr", "show", "dev", "tmbtun1"}).find("inet 10.232.0.2/24 brd"), std::string::npos);
}

TEST_F(ShimRoot, TapGetsItsSubnetAndBroadcast) {
  runSteps(*ns_, {
      {{"tamberlyn-ifconfig", "tmbtap0", "10.9.0.2", "netmask", "255.255.255.0", "mtu", "1500", "up"},
       {"addr", "show", "dev", "tmbtap0"}, {"inet 10.9.0.2/24 brd 10.9.0.255"}, {"noprefixroute"}},
      {{"tamberlyn-route", "add", "-net", "10.10.0.0", "10.9.0.1", "255.255.0.0"}, {"route", "show"},
       {"10.9.0.0/24 dev tmbtap0", "10.10.0.0/16 via 10.9.0.1 dev tmbtap0"}, {}},
      {{"tamberlyn-route", "delete", "-net", "10.10.0.0", "10.9.0.1", "255.255.0.0"}, {"route", "show"},
       {"10.9.0.0/24 dev tmbtap0"}, {"10.10.0.0"}},
  });
}

// A run that was killed leaves its routes; the OpenVPN program finds them present as it would
// add them. The route tool itself still refuses to add a route twice.
TEST_F(ShimRoot, ARoutePresentAsAskedIsFoundAndNoOtherIs) {
  for (const Words& step : {Words{"tamberlyn-ifconfig", "tmbtun0", "10.8.0.6", "10.8.0.5", "mtu", "1400", "netmask", "255.255.255.255", "up"},
                            Words{"tamberlyn-ifconfig", "tmbtun1", "10.7.0.6", "10.7.0.5", "mtu", "1400", "netmask", "255.255.255.255", "up"},
                            Words{"tamberlyn-ifconfig", "tmbtun1", "10.232.0.2", "10.232.0.2", "netmask", "255.255.255.0", "mtu", "1500", "up"},
                            Words{"tamberlyn-route", "add", "-net", "10.9.0.0", "10.8.0.5", "255.255.0.0"},
                            Words{"tamberlyn-route", "add", "-net", "0.0.0.0", "10.8.0.5", "128.0.0.0"},
                            Words{"tamberlyn-route", "add", "-inet6", "fd34::/48", "-iface", "tmbtun0"},
                            Words{"tamberlyn-route", "add", "-net", "10.232.0.0", "10.232.0.2", "255.255.255.0"},
                            Words{"tamberlyn-route", "add", "10.66.0.0", "127.0.0.1", "-netmask", "255.255.0.0", "-reject"}}) {
    Words argv(step);
    argv[0] = shimFolder + argv[0];
    std::string said;
    ASSERT_EQ(ns_->exec(argv, std::chrono::seconds(10), &said), 0) << said;
  }
  std::string said;
  // The words are well formed, so the second attempt ends in 1 and not in 64.
  EXPECT_EQ(ns_->exec({shimFolder + "tamberlyn-route", "add", "-net", "10.9.0.0", "10.8.0.5", "255.255.0.0"},
                      std::chrono::seconds(10), &said),
            1)
      << said;

  struct Case {
    const char* name;
    Words arguments;
    bool present;
  };
  const Case cases[] = {
      {"as added", {"add", "-net", "10.9.0.0", "10.8.0.5", "255.255.0.0"}, true},
      {"same network, other gateway", {"add", "-net", "10.9.0.0", "10.7.0.5", "255.255.0.0"}, false},
      {"other prefix", {"add", "-net", "10.9.0.0", "10.8.0.5", "255.255.255.0"}, false},
      {"a half of the address space", {"add", "-net", "0.0.0.0", "10.8.0.5", "128.0.0.0"}, true},
      {"the other half", {"add", "-net", "128.0.0.0", "10.8.0.5", "128.0.0.0"}, false},
      {"an interface route", {"add", "-inet6", "fd34::/48", "-iface", "tmbtun0"}, true},
      {"that on the other interface", {"add", "-inet6", "fd34::/48", "-iface", "tmbtun1"}, false},
      {"through our own address, on the link", {"add", "-net", "10.232.0.0", "10.232.0.2", "255.255.255.0"}, true},
      {"a reject route", {"add", "10.66.0.0", "127.0.0.1", "-netmask", "255.255.0.0", "-reject"}, true},
      {"a deletion", {"delete", "-net", "10.9.0.0", "10.8.0.5", "255.255.0.0"}, false},
      {"refused arguments", {"add", "-net", "nonsense"}, false},
  };
  // routeIsPresent is called directly and not through a shim program, so the calls have to be run
  // inside the namespace to see its routes.
  ASSERT_TRUE(netns::runIn(*ns_, [&] {
    for (const auto& c : cases) EXPECT_EQ(platform::routeIsPresent(c.arguments), c.present) << c.name;
  }));
}

TEST_F(ShimRoot, KernelRefusalIsStatusOne) {
  std::string said;
  // No address of the namespace leads to this gateway.
  EXPECT_EQ(ns_->exec({shimFolder + "tamberlyn-route", "add", "-net", "10.9.0.0", "10.77.0.1", "255.255.0.0"},
                      std::chrono::seconds(10), &said),
            1);
  // Only the start is compared: the repeated words and a colon. The reason after it is left open.
  EXPECT_EQ(said.rfind("route: add -net 10.9.0.0 10.77.0.1 255.255.0.0: ", 0), 0u) << said;
  // SetUp makes no tmbnone0, so these well-formed words fail on the missing device.
  EXPECT_EQ(ns_->exec({shimFolder + "tamberlyn-ifconfig", "tmbnone0", "inet6", "fd32:1::2/64", "mtu", "1500", "up"},
                      std::chrono::seconds(10), &said),
            1);
}

}  // namespace
