/*
 * Runs the network commands against replaced system pieces and compares both the reply and the
 * side effects. Routes go into an in-memory table and client starts and stops into a list of
 * strings. Dynamic store calls pass through a wrapper to the fixture's store. A test makes a
 * NetworkChores, calls a command, then reads what the lambdas recorded; std::nullopt stands for
 * success and a Dict with "status" and "output" for failure. The refresh value is gone once a
 * command returns, so the wrapper copies the relevant keys while the value still exists.
 */
#include "com_corvantis_TamberlynHelper/Helper/NetworkChores.hpp"

#include "com_corvantis_TamberlynHelper/Helper/tests/InterfaceRegistrationTestSupport.hpp"
#include "platform/sysconfig/NetworkPreferences.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tamberlyn::helper {
namespace {

using namespace testing;
using corvantis::IPNetwork;
using corvantis::IPRoute;

// Forwards to the system store and takes a picture of it when the refresh value goes in.
class RecordingStore : public HelperDynamicStore {
public:
    // The pictures are held by reference: the vector belongs to the fixture and has to outlive
    // each wrapper, while the wrapper itself may go as soon as a command drops its store handle.
    explicit RecordingStore(std::shared_ptr<HelperDynamicStore> inner, std::vector<Dict>& pictures)
        : inner_(std::move(inner)), pictures_(pictures)
    {
    }
    std::optional<std::map<std::string, PropertyList>> copyMultiple(const std::vector<std::string>& patterns) override
    {
        return inner_->copyMultiple(patterns);
    }
    std::optional<std::vector<std::string>> copyKeyList(const std::string& pattern) override
    {
        return inner_->copyKeyList(pattern);
    }
    bool removeValue(const std::string& key) override { return inner_->removeValue(key); }
    bool setMultiple(const std::map<std::string, PropertyList>& set, const std::vector<std::string>& remove,
                     const std::vector<std::string>& notify) override
    {
        return inner_->setMultiple(set, remove, notify);
    }
    // The inner add comes first, so the picture holds the refresh value along with the service
    // keys written before it. A service key written after the refresh would be missing from the
    // picture, which is how the tests see that the settings are in place before the refresh is
    // asked for.
    bool addTemporaryValue(const std::string& key, const PropertyList& value) override
    {
        bool added = inner_->addTemporaryValue(key, value);
        // Limited to the com.corvantis services and the refresh keys of interfaces named letters
        // then digits, such as tap2, so a test can compare a whole picture without unrelated keys
        // getting in. The doubled backslash reaches the pattern as an escaped dot.
        auto all = inner_->copyMultiple({"(State|Setup):/Network/(Service/com\\.corvantis.*|Interface/[a-z]+[0-9]+/RefreshConfiguration)"});
        pictures_.emplace_back(all->begin(), all->end());
        return added;
    }

private:
    std::shared_ptr<HelperDynamicStore> inner_;
    std::vector<Dict>& pictures_;
};

class NetworkChoresTest : public RegistrationStore {
protected:
    // The lambdas capture the fixture, so the returned object must not outlive the test. They read
    // toolBroken and clientBroken at the time of the call, which lets a test break the tools after
    // the object is made. Several objects made in one test share the same table, lists and store.
    NetworkChores chores()
    {
        NetworkChoresEnvironment environment;
        environment.dynamicStore = [this](const std::string& name) -> std::shared_ptr<HelperDynamicStore> {
            return std::make_shared<RecordingStore>(systemDynamicStoreFactory()(name), pictures);
        };
        environment.addRoute = [this](const IPRoute& route, bool asStatic) {
            // Noted before the outcome is decided, so the list counts attempts and not successes.
            added.push_back({route, asStatic});
            // A network already in the table is refused, so a repeated add returns false although
            // the route stands. The command cannot pass the repeat by trusting this result alone.
            if (toolBroken || table.contains(route.network().description())) return false;
            table.insert(route.network().description());
            return true;
        };
        environment.removeRoute = [this](const IPRoute& route) {
            removed.push_back(route);
            // erase gives the number of entries removed: 1 for a route that stood, 0 for an absent
            // one, so a second removal returns false.
            return !toolBroken && table.erase(route.network().description()) == 1;
        };
        environment.routeForNetwork = [this](const IPNetwork& network) -> std::optional<IPRoute> {
            if (!table.contains(network.description())) return std::nullopt;
            // The answer is built from the network asked for, with the gateway and reject flag of
            // a blocking route, and not from the route that was added. The network must carry a
            // prefix, as it is dereferenced.
            auto route = IPRoute::withGateway(network.address(), *network.prefix(), "::1");
            route->isRejected = true;
            return route;
        };
        environment.startDHCPClient = [this](const std::string& interface) {
            // Noted before the result, so a start that fails still shows in the list.
            calls.push_back("start " + interface);
            return !clientBroken;
        };
        environment.stopDHCPClient = [this](const std::string& interface) { calls.push_back("stop " + interface); };
        environment.startDHCPv6Client = [this](const std::string& interface) {
            calls.push_back("start6 " + interface);
            return !clientBroken;
        };
        environment.stopDHCPv6Client = [this](const std::string& interface) { calls.push_back("stop6 " + interface); };
        environment.setRouterAdvertisements = [this](const std::string& interface, bool on) {
            calls.push_back("ra " + interface + (on ? " on" : " off"));
            return !clientBroken;
        };
        // Short, to keep the tests quick.
        environment.reenablePause = std::chrono::milliseconds(1);
        return NetworkChores(environment);
    }

    // One picture for each temporary value added, in order; tests clear it to count a single
    // command.
    std::vector<Dict> pictures;
    // Networks in text form, such as "2000::/4". Tests also insert here directly to set up a
    // standing route.
    std::set<std::string> table;
    // Makes adding and removing fail and leaves the table as it is; lookups still answer from the
    // table.
    bool toolBroken = false;
    std::vector<std::pair<IPRoute, bool>> added;
    std::vector<IPRoute> removed;
    // The order of the entries counts, since tests compare the whole list.
    std::vector<std::string> calls;
    // Fails the two starts and the router advertisement switch; the two stops return nothing and
    // are only noted.
    bool clientBroken = false;
};

// The second round of adds gets false for all three networks, and so does the second round of
// removals, yet success is expected. It therefore has to come from looking up what stands in the
// table.
TEST_F(NetworkChoresTest, BlockingRoutesAreAskedForAndCheckedInTheTable)
{
    auto c = chores();
    EXPECT_EQ(c.addBlockIPv6Routes(), std::nullopt);
    ASSERT_EQ(added.size(), 3u);
    // Compared by index, so the order is part of the check. The first two are the halves of
    // 2000::/3, the global unicast range; the third is the unique local range.
    const std::vector<std::string> networks{"2000::/4", "3000::/4", "fc00::/7"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(added[i].first.network().description(), networks[i]);
        EXPECT_EQ(added[i].first.gateway()->description(), "::1");
        EXPECT_TRUE(added[i].first.isRejected);
        EXPECT_TRUE(added[i].second);
    }
    // Asked again while they stand, and removed twice: done each time.
    EXPECT_EQ(c.addBlockIPv6Routes(), std::nullopt);
    // Three attempts from each call, the refused second three included.
    EXPECT_EQ(added.size(), 6u);
    EXPECT_EQ(c.removeBlockIPv6Routes(), std::nullopt);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(c.removeBlockIPv6Routes(), std::nullopt);
    EXPECT_EQ(removed.size(), 6u);

    // The table is empty by now and the tool adds nothing, so none of the three can be found and
    // the message names them all.
    toolBroken = true;
    EXPECT_EQ(c.addBlockIPv6Routes(),
              (Dict{{"status", "ERROR"}, {"output", "Could not add the IPv6 blocking routes 2000::/4, 3000::/4, fc00::/7"}}));
    // Only this route stands. All three removals fail, but the other two networks are absent from
    // the table, which counts as removed, so the message names this one alone.
    table.insert("fc00::/7");
    EXPECT_EQ(c.removeBlockIPv6Routes(),
              (Dict{{"status", "ERROR"}, {"output", "Could not remove the IPv6 blocking routes fc00::/7"}}));
}

TEST_F(NetworkChoresTest, EnablingWritesTheServiceAndAsksForARefresh)
{
    const std::string prefix = "Setup:/Network/Service/com.corvantis.Tamberlyn.tap2";
    const Dict interfaceValue{
        {"DeviceName", "tap2"}, {"Hardware", "Ethernet"}, {"Type", "Ethernet"}, {"UserDefinedName", "tap2"}};
    const PropertyList refresh = Dict{};
    const std::string refreshKey = "State:/Network/Interface/tap2/RefreshConfiguration";
    auto c = chores();

    // With both flags off the interface entry is still written and a refresh still asked for.
    // Comparing the whole picture also shows that no IPv4 or IPv6 key was written.
    EXPECT_EQ(c.enableDHCPAndAutoIPv6(false, false, "tap2"), std::nullopt);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0], (Dict{{prefix + "/Interface", interfaceValue}, {refreshKey, refresh}}));
    // The refresh value lives only as long as the command's store handle.
    EXPECT_FALSE(store->copyValue(refreshKey));
    // Without this the size check below would count the first command's picture too.
    pictures.clear();

    EXPECT_EQ(c.enableDHCPAndAutoIPv6(true, true, "tap2"), std::nullopt);
    EXPECT_EQ(writtenServiceKeys(), (Dict{{prefix + "/Interface", interfaceValue},
                                          {prefix + "/IPv4", Dict{{"ConfigMethod", "DHCP"}}},
                                          {prefix + "/IPv6", Dict{{"ConfigMethod", "Automatic"}}}}));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_TRUE(pictures[0].contains(refreshKey));
}

// A flag that is true takes its service key away; the other key has to stay as enabling wrote it.
// The single picture per command shows that one refresh is asked for, even when neither flag is
// set.
TEST_F(NetworkChoresTest, DisablingRemovesAndSetsInOneChange)
{
    const std::string prefix = "Setup:/Network/Service/com.corvantis.Tamberlyn.tap2";
    const Dict interfaceValue{
        {"DeviceName", "tap2"}, {"Hardware", "Ethernet"}, {"Type", "Ethernet"}, {"UserDefinedName", "tap2"}};
    struct Case {
        const char* what;
        bool dhcp;
        bool autoIPv6;
        Dict ipSettings;
        Dict expected;
    };
    // In the first case /IPv4 goes and /IPv6 turns from Automatic to Manual with fd00::2 and the
    // integer 64. In the second the prefix is the text "64", so no manual value is written and
    // /IPv6 is gone altogether, while /IPv4 stays on DHCP.
    const std::vector<Case> cases{
        {"both, with a manual address", true, true,
         Dict{{"IPv6Address", "fd00::2"}, {"IPv6Prefix", std::int64_t{64}}},
         Dict{{prefix + "/Interface", interfaceValue},
              {prefix + "/IPv6",
               Dict{{"ConfigMethod", "Manual"}, {"Addresses", "fd00::2"}, {"PrefixLength", std::int64_t{64}}}}}},
        {"a prefix given as text drops the manual value", false, true,
         Dict{{"IPv6Address", "fd00::2"}, {"IPv6Prefix", "64"}},
         Dict{{prefix + "/Interface", interfaceValue}, {prefix + "/IPv4", Dict{{"ConfigMethod", "DHCP"}}}}},
        {"DHCP only", true, false, Dict{},
         Dict{{prefix + "/Interface", interfaceValue}, {prefix + "/IPv6", Dict{{"ConfigMethod", "Automatic"}}}}},
        {"neither", false, false, Dict{},
         Dict{{prefix + "/Interface", interfaceValue},
              {prefix + "/IPv4", Dict{{"ConfigMethod", "DHCP"}}},
              {prefix + "/IPv6", Dict{{"ConfigMethod", "Automatic"}}}}},
    };
    auto c = chores();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case needs both keys back, as the one before may have removed or replaced them. It
        // is an assertion because the expected keys mean nothing without this start.
        ASSERT_EQ(c.enableDHCPAndAutoIPv6(true, true, "tap2"), std::nullopt);
        pictures.clear();
        EXPECT_EQ(c.disableDHCPAndAutoIPv6(k.dhcp, k.autoIPv6, k.ipSettings, "tap2"), std::nullopt);
        EXPECT_EQ(writtenServiceKeys(), k.expected);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_TRUE(pictures[0].contains("State:/Network/Interface/tap2/RefreshConfiguration"));
    }
}

TEST_F(NetworkChoresTest, AddressConfigurationFailuresAreReported)
{
    auto c = chores();
    // The name becomes part of store keys: "tap2/x" would add a level to the path and "tap.*"
    // would read as a pattern. "wg0" is well formed but still refused.
    for (const char* name : {"wg0", "tap2/x", "tap.*"}) {
        EXPECT_EQ(c.enableDHCPAndAutoIPv6(true, true, name)->at("status"), PropertyList("ERROR")) << name;
        EXPECT_EQ(c.disableDHCPAndAutoIPv6(true, true, {}, name)->at("status"), PropertyList("ERROR")) << name;
    }
    // A refused name leaves no trace, neither a service key nor a refresh.
    EXPECT_TRUE(writtenServiceKeys().empty());
    EXPECT_TRUE(pictures.empty());

    // The name used here is a valid one, so the error comes from the null store handle.
    NetworkChoresEnvironment noStore;
    noStore.dynamicStore = [](const std::string&) { return nullptr; };
    NetworkChores without(noStore);
    EXPECT_EQ(without.enableDHCPAndAutoIPv6(true, false, "tap2"),
              (Dict{{"status", "ERROR"}, {"output", "Could not open the dynamic store"}}));
}

// The switches act on the interface: a DHCP client for "DHCP", router advertisements and a
// DHCPv6 client for "Automatic", each ended by the flag that turns it off and the client also by the end of the
// registration.
TEST_F(NetworkChoresTest, TheAddressConfigurationIsCarriedOut)
{
    struct Case {
        const char* what;
        std::function<std::optional<Dict>(NetworkChores&)> run;
        std::vector<std::string> calls;
    };
    // The order inside each list is checked: enabling turns advertisements on before the clients
    // start, disabling stops the clients before advertisements go off. The end of a registration
    // stops both clients but expects no "ra tap2 off". For eth0 neither the ended registration nor
    // the enabling may reach a client.
    const std::vector<Case> cases{
        {"enable both", [](auto& c) { return c.enableDHCPAndAutoIPv6(true, true, "tap2"); }, {"ra tap2 on", "start tap2", "start6 tap2"}},
        {"enable DHCP", [](auto& c) { return c.enableDHCPAndAutoIPv6(true, false, "tap2"); }, {"start tap2"}},
        {"enable neither", [](auto& c) { return c.enableDHCPAndAutoIPv6(false, false, "tap2"); }, {}},
        {"disable both", [](auto& c) { return c.disableDHCPAndAutoIPv6(true, true, {}, "tap2"); }, {"stop tap2", "stop6 tap2", "ra tap2 off"}},
        {"disable IPv6", [](auto& c) { return c.disableDHCPAndAutoIPv6(false, true, {}, "tap2"); }, {"stop6 tap2", "ra tap2 off"}},
        {"enable IPv6", [](auto& c) { return c.enableDHCPAndAutoIPv6(false, true, "tap2"); }, {"ra tap2 on", "start6 tap2"}},
        {"registration ended", [](auto& c) { c.interfaceUnregistered("tap2"); return std::optional<Dict>(); }, {"stop tap2", "stop6 tap2"}},
        {"not a VPN interface", [](auto& c) { c.interfaceUnregistered("eth0"); return c.enableDHCPAndAutoIPv6(true, true, "eth0"); }, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        calls.clear();
        // A new object for each case: "disable both" expects its stops from an object that started
        // nothing, so stopping must not depend on remembered starts.
        auto c = chores();
        const auto reply = k.run(c);
        // Only the eth0 case replies with an error. It is recognised by its text, so the text has
        // to be changed here and in the table together.
        EXPECT_EQ(reply.has_value(), std::string(k.what) == "not a VPN interface");
        EXPECT_EQ(calls, k.calls);
    }

    // A client that does not start is an error of the command; the keys stand.
    clientBroken = true;
    auto c = chores();
    // The first failure does not end the command: all three steps are tried and their messages
    // joined in call order.
    EXPECT_EQ(c.enableDHCPAndAutoIPv6(true, true, "tap2"),
              (Dict{{"status", "ERROR"},
                    {"output", "Configuring tap2: could not turn router advertisements on, could not start the DHCP client, "
                                "could not start the DHCPv6 client"}}));
    EXPECT_TRUE(writtenServiceKeys().contains("Setup:/Network/Service/com.corvantis.Tamberlyn.tap2/IPv4"));
}

// One service is on and one is off beforehand, so a reset that simply enabled everything at the
// end would be caught.
TEST_F(NetworkChoresTest, ResetSwitchesTheEnabledServicesOffAndOn)
{
    auto eth0 = platform::NetworkPreferences::addSystemEthernetService("eth0");
    auto eth1 = platform::NetworkPreferences::addSystemEthernetService("eth1");
    ASSERT_TRUE(eth0 && eth1);
    {
        auto preferences = platform::NetworkPreferences::create("test");
        ASSERT_TRUE(preferences->setServiceEnabled(*eth1, false));
        // Committed so that the separate session opened by the reset finds eth1 off.
        ASSERT_TRUE(preferences->commitChanges());
    }
    // Built by hand because the fixture's chores() does not set networkPreferences.
    NetworkChoresEnvironment environment;
    environment.networkPreferences = [&](const std::string& name) {
        return platform::NetworkPreferences::create(name);
    };
    environment.reenablePause = std::chrono::milliseconds(1);
    NetworkChores c(environment);
    EXPECT_EQ(c.resetNetwork(), std::nullopt);

    // Read through a fresh session, so the map shows what was stored. It covers the end state, not
    // the moment when eth0 was off.
    auto after = platform::NetworkPreferences::create("check");
    std::map<std::string, bool> enabled;
    for (const auto& service : after->copyAllServices()) enabled[service.serviceId] = service.enabled;
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{*eth0, true}, {*eth1, false}}));

    NetworkChoresEnvironment broken;
    broken.networkPreferences = [](const std::string&) { return nullptr; };
    EXPECT_EQ(NetworkChores(broken).resetNetwork(),
              (Dict{{"status", "ERROR"}, {"output", "Could not open the network preferences"}}));
}

} // namespace
} // namespace tamberlyn::helper
