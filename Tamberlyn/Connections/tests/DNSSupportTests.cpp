// The DNS checks over a dynamic store the test writes (our services' keys) and computes (the
// system's keys), with connections registered through a fake helper.
#include "tests/support/app/connections/ConnectionTestFixture.hpp"
#include "FakeNetworkChangeManager.hpp"

#include "CorvantisCore/IP/HelperDNSAddress.hpp"
#include "CorvantisCore/IP/IPRoutingTable.hpp"
#include "Tamberlyn/Connections/DNSSupport.hpp"
#include "tests/support/app/FakeHelper.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

#include <stdlib.h>

#include <filesystem>

namespace connectiontest {
namespace {

using corvantis::IPAddress;
using platform::PropertyList;
using Dict = PropertyList::Dictionary;
using Array = PropertyList::Array;
using DNSMode = VPNGUIConnection::DNSMode;

// The text must be a valid address, as the optional is dereferenced unchecked.
IPAddress address(const std::string& text) { return *IPAddress::fromString(text); }

// The common prefix of our full-DNS service's keys; "/IPv4", "/DNS" and "/IPv6" are added to it.
const std::string ours = "State:/Network/Service/com.corvantis.Tamberlyn.primary";
// Where the helper's DNS engine listens: the full-DNS service's server.
const std::string proxyAddress = corvantis::helperDNSAddress;

// The physical service eth0 and our full-DNS copy of it, primary with the local proxy as DNS.
struct StoreState {
    // The default state is one in which a full-DNS check finds nothing to restore, so each test
    // changes just the part it is about. These keys are served through the system keys source and
    // are not written to the store.
    Dict system{
        {"Setup:/Network/Global/IPv4", Dict{{"ServiceOrder", Array{"eth0"}}}},
        {"State:/Network/Service/eth0/IPv4",
         Dict{{"Addresses", Array{"192.168.5.10"}}, {"Router", "192.168.5.1"}, {"InterfaceName", "eth0"}}},
        {"State:/Network/Interface/eth0/Link", Dict{{"Active", true}}},
    };
    // OverridePrimary makes this service the primary one, so its DNS entry becomes the global one;
    // tests erase it to take that role away. The second search domain is not one of the
    // connection's and must be tolerated.
    Dict written{
        {ours + "/IPv4", Dict{{"Addresses", Array{"192.168.5.10"}},
                              {"Router", "192.168.5.1"},
                              {"InterfaceName", "eth0"},
                              {"OverridePrimary", 1},
                              {"VPNInterface", "tun7"}}},
        {ours + "/DNS", Dict{{"ServerAddresses", Array{proxyAddress}}, {"SearchDomains", Array{"corp.test", "extra.test"}}}},
    };
};

// Replaces what the checks read and talk to: the system's keys, the routing table, the shared
// manager and the helper. The first three are process-wide, so each is put back in TearDown.
class DNSSupportTest : public ConnectionTest {
protected:
    void SetUp() override
    {
        ConnectionTest::SetUp();
        // mkdtemp needs the six X at the end and writes the final name into the string itself,
        // hence the modifiable copy.
        std::string pattern = (std::filesystem::temp_directory_path() / "dnssupport-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        setenv("TAMBERLYN_RUN_DIR", (root / "run").c_str(), 1);
        // The source may be asked from the queues of the code under test, so it copies the keys
        // under the mutex. It captures this test object, which is why it must be removed before
        // the object goes away.
        platform::DynamicStore::setSystemKeysSource([this] {
            std::lock_guard lock(systemMutex);
            return systemKeys;
        });
        corvantis::IPRoutingTable::setTableSource([](IPAddress::Family family, bool) {
            if (family == IPAddress::Family::IPv4)
                return std::vector<corvantis::IPRoute>{*corvantis::IPRoute::withInterface("10.0.0.0", 8, "lo")};
            return std::vector<corvantis::IPRoute>{*corvantis::IPRoute::withInterface("2001:db8::", 32, "lo")};
        });
        manager = std::make_shared<FakeNetworkChangeManager>();
        manager->handleNotices = false;
        NetworkChangeManager::setShared(manager);
        app.context()->tamberlynIPC = helper;
        // With this answer each registration succeeds, but the store is not touched. A mismatch
        // therefore stays after a repair, and a further check finds it again.
        helper->answer("registerInterface", FakeHelper::reply(FakeHelper::ok()));
    }
    void TearDown() override
    {
        // The process-wide hooks go first, while the members they refer to still exist.
        NetworkChangeManager::setShared({});
        corvantis::IPRoutingTable::setTableSource(nullptr);
        platform::DynamicStore::setSystemKeysSource(nullptr);
        unsetenv("TAMBERLYN_RUN_DIR");
        std::error_code error;
        // The error_code form does not throw when something cannot be removed, so the base
        // tear-down still runs.
        std::filesystem::remove_all(root, error);
        ConnectionTest::TearDown();
    }

    // Replaces both halves of the state. The service keys already in the store are listed for
    // removal, so that a key such as our "/IPv6" from an earlier case does not survive into the
    // next one. Setup keys are not matched by that pattern.
    void apply(const StoreState& state)
    {
        {
            std::lock_guard lock(systemMutex);
            systemKeys = state.system;
        }
        auto store = platform::DynamicStore::create("Tamberlyn");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->setMultiple(state.written, store->copyKeyList("State:/Network/Service/.*"), {}));
    }

    // A connected connection on tun7 in that DNS mode, registered once.
    std::shared_ptr<VPNGUIConnection> connected(DNSMode mode)
    {
        // The interface, addresses and DNS values are filled in before the change to connected,
        // because that change sets off the registration that uses them.
        auto connection = makeConnection<VPNGUIConnection>();
        connection->networkInterface = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer3);
        connection->networkInterface->bsdAdapter = "tun7";
        connection->ipv4Address = corvantis::IPNetwork::fromStringWithMask("10.8.0.2/24");
        connection->dnsMode = mode;
        connection->dnsServers = std::vector<IPAddress>{address("10.8.0.1")};
        connection->dnsSearchDomains = std::vector<std::string>{"corp.test"};
        connection->setStateWithReason({State::connecting, std::nullopt});
        connection->setStateWithReason({State::connected, std::nullopt});
        std::lock_guard lock(manager->mutex);
        manager->connections.push_back(connection);
        // Only a full-DNS connection becomes the manager's choice; each later one replaces it, so
        // a check looks at the newest.
        if (mode == DNSMode::full) manager->latestFullDNS = connection;
        return connection;
    }

    // The restore lines of the log, and whether each went with a repair registration.
    std::vector<std::string> restores(const VPNGUIConnection& connection) const
    {
        // Picks the lines by their common ending, whatever the reason before it. The list covers
        // the connection's whole log, so repeated checks add to it.
        std::vector<std::string> lines;
        for (const auto& line : messages(connection))
            if (line.find("restoring DNS settings") != std::string::npos) lines.push_back(line);
        return lines;
    }
    // The first registration is not a repair and is not counted. The helper keeps what was sent
    // for the whole test, so callers compare the count before and after a step.
    std::size_t repairs() const
    {
        std::size_t count = 0;
        for (const auto& sent : helper->sent())
            if (sent.command == "registerInterface" && sent.content.at("isRepair") == PropertyList(true)) ++count;
        return count;
    }

    std::filesystem::path root;
    // Guards systemKeys, which the test replaces while queue work may be reading it.
    std::mutex systemMutex;
    Dict systemKeys;
    std::shared_ptr<FakeNetworkChangeManager> manager;
    std::shared_ptr<FakeHelper> helper = FakeHelper::make();
    // Declared last and so destroyed first, while the manager, the helper and the mutex still
    // exist.
    DNSSupport support;
};

// Each case breaks one thing and expects exactly one line and one repair, or none. The checks stop
// at the first difference, so a case about a later check has to keep the earlier ones satisfied.
TEST_F(DNSSupportTest, FullDNSChecksRestoreOnceWithTheReason)
{
    struct Case {
        std::string name;
        std::function<void(StoreState&)> change;
        std::function<void(VPNGUIConnection&)> changeConnection;
        std::optional<std::string> expected;
    };
    // Changes one entry inside a key of our service. The key must already be in the default state,
    // because asDictionary() is dereferenced.
    auto setOurs = [](StoreState& s, const std::string& key, std::string_view entry, PropertyList value) {
        (*s.written[ours + key].asDictionary())[std::string(entry)] = std::move(value);
    };
    const std::vector<Case> cases = {
        {"all in place; extra global search domains pass", {}, {}, std::nullopt},
        {"another global DNS server",
         [&](StoreState& s) { setOurs(s, "/DNS", "ServerAddresses", Array{proxyAddress, "192.0.2.53"}); },
         {},
         "Global DNS change detected, restoring DNS settings"},
        {"a connection without DNS servers expects no global server",
         {},
         [](VPNGUIConnection& c) { c.dnsServers = std::vector<IPAddress>{}; },
         "Global DNS change detected, restoring DNS settings"},
        {"a search domain gone",
         [&](StoreState& s) { setOurs(s, "/DNS", "SearchDomains", Array{"extra.test"}); },
         {},
         "Global DNS Search Domain change detected, restoring DNS settings"},
        {"another IPv4 primary service",
         [](StoreState& s) {
             // Without the override our service is no longer primary, so the global keys have to
             // be given by hand. The global DNS entry keeps the proxy and corp.test: otherwise the
             // DNS comparison would report first and the primary service would not be reached.
             s.written[ours + "/IPv4"].asDictionary()->erase("OverridePrimary");
             s.system["State:/Network/Global/IPv4"] = Dict{{"PrimaryService", "eth0"}, {"PrimaryInterface", "eth0"}};
             s.system["State:/Network/Global/DNS"] =
                 Dict{{"ServerAddresses", Array{proxyAddress}}, {"SearchDomains", Array{"corp.test"}}};
         },
         {},
         "Primary IPv4 network change detected, restoring DNS settings"},
        {"another IPv6 primary service",
         [](StoreState& s) {
             // Only the IPv6 side names another service; the IPv4 side is still ours, which
             // separates this line from the one before.
             s.system["State:/Network/Global/IPv6"] = Dict{{"PrimaryService", "wlan"}, {"PrimaryInterface", "wlan0"}};
         },
         {},
         "Primary IPv6 network change detected, restoring DNS settings"},
        {"the system would make another interface primary",
         [](StoreState& s) {
             // eth1 has an address, a router and an active link, and it alone is in the service
             // order, so the system would choose it. Our copy still names eth0, which gives
             // "eth0->eth1".
             s.system["Setup:/Network/Global/IPv4"] = Dict{{"ServiceOrder", Array{"eth1"}}};
             s.system["State:/Network/Service/eth1/IPv4"] =
                 Dict{{"Addresses", Array{"192.168.6.10"}}, {"Router", "192.168.6.1"}, {"InterfaceName", "eth1"}};
             s.system["State:/Network/Interface/eth1/Link"] = Dict{{"Active", true}};
         },
         {},
         "Primary IPv4 service change detected (eth0->eth1), restoring DNS settings"},
        {"no IPv4 primary at all while one is expected",
         [](StoreState& s) {
             // The override is gone and no global IPv4 key takes its place, so the left side of
             // the arrow is empty. The service order still leads to eth0, hence "->eth0".
             s.written[ours + "/IPv4"].asDictionary()->erase("OverridePrimary");
             s.system["State:/Network/Global/DNS"] =
                 Dict{{"ServerAddresses", Array{proxyAddress}}, {"SearchDomains", Array{"corp.test"}}};
         },
         {},
         "Primary IPv4 service change detected (->eth0), restoring DNS settings"},
        {"our copy of the service no longer matches it",
         [](StoreState& s) {
             (*s.system["State:/Network/Service/eth0/IPv4"].asDictionary())["Router"] = "192.168.5.254";
         },
         {},
         "Primary IP state change detected, restoring DNS settings"},
        {"our IPv6 state without a counterpart",
         [](StoreState& s) { s.written[ours + "/IPv6"] = Dict{{"InterfaceName", "eth0"}, {"Addresses", Array{"2001:db8::5"}}}; },
         {},
         "Primary IP state change detected, restoring DNS settings"},
        {"not registered: nothing to keep",
         [&](StoreState& s) { setOurs(s, "/DNS", "ServerAddresses", Array{"192.0.2.53"}); },
         [](VPNGUIConnection& c) { c.interfaceRegistered = false; },
         std::nullopt},
        {"no search domains known: nothing to compare",
         [&](StoreState& s) { setOurs(s, "/DNS", "ServerAddresses", Array{"192.0.2.53"}); },
         [](VPNGUIConnection& c) { c.dnsSearchDomains.reset(); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreState state;
        // Calling an empty std::function throws, so cases without a change are skipped here and
        // below.
        if (c.change) c.change(state);
        apply(state);
        auto connection = connected(DNSMode::full);
        // Comes after the registration, which would otherwise set interfaceRegistered again.
        if (c.changeConnection) c.changeConnection(*connection);
        // Taken after the connection is up, so that only what the check itself sends is counted.
        const auto before = repairs();
        support.checkFullDNS();
        const auto lines = restores(*connection);
        EXPECT_EQ(lines, c.expected ? std::vector<std::string>{*c.expected} : std::vector<std::string>{});
        EXPECT_EQ(repairs() - before, c.expected ? 1u : 0u);
    }
}

// The wrong server would be reported for a full-DNS connection. With a split one the manager has
// no full-DNS choice, and the check ends there.
TEST_F(DNSSupportTest, WithoutAFullDNSConnectionNothingIsChecked)
{
    StoreState state;
    (*state.written[ours + "/DNS"].asDictionary())["ServerAddresses"] = Array{"192.0.2.53"};
    apply(state);
    auto connection = connected(DNSMode::split);
    support.checkFullDNS();
    EXPECT_TRUE(restores(*connection).empty());
}

// Two clocks matter here. The wall clock decides whether 11 seconds have passed since the last
// mismatch that was acted on, and the dispatch clock fires the postponed re-checks. Moving one
// leaves the other where it is, so the test can step them separately.
TEST_F(DNSSupportTest, APrimaryServiceMismatchRightAfterARepairWaitsElevenSeconds)
{
    StoreState state;
    state.system["Setup:/Network/Global/IPv4"] = Dict{{"ServiceOrder", Array{"eth1"}}};
    state.system["State:/Network/Service/eth1/IPv4"] =
        Dict{{"Addresses", Array{"192.168.6.10"}}, {"Router", "192.168.6.1"}, {"InterfaceName", "eth1"}};
    state.system["State:/Network/Interface/eth1/Link"] = Dict{{"Active", true}};
    // eth1 is now the system's choice in both states. This one also lacks eth0's own state, so our
    // copy has nothing to match and the primary IP comparison fails as well.
    StoreState withoutEth0 = state;
    withoutEth0.system.erase("State:/Network/Service/eth0/IPv4");
    apply(withoutEth0);
    auto connection = connected(DNSMode::full);
    const std::string serviceLine = "Primary IPv4 service change detected (eth0->eth1), restoring DNS settings";
    const std::string stateLine = "Primary IP state change detected, restoring DNS settings";

    // Acted on without delay: the time is noted.
    support.checkFullDNS();
    EXPECT_EQ(restores(*connection), std::vector<std::string>{serviceLine});
    EXPECT_EQ(support.lastPrimaryServiceCheck, wallClock.seconds());

    // The helper said the service did not match: within 11 seconds the check waits, and the
    // primary IP state is still compared at once (our copy names eth0, whose state is gone).
    connection->delayPrimaryServiceCheck = true;
    // 10 is less than 11, so the service mismatch is postponed and only the state line is added.
    wallClock.advance(std::chrono::seconds(10));
    auto before = repairs();
    support.checkFullDNS();
    EXPECT_EQ(restores(*connection), (std::vector<std::string>{serviceLine, stateLine}));
    EXPECT_EQ(repairs() - before, 1u);
    EXPECT_EQ(manager->notices, 0);
    dispatchClock->advance(std::chrono::seconds(10));
    // An empty block run with sync returns after the work queued before it, so the count read next
    // is settled.
    support.limitedQueue.queue()->sync([] {});
    EXPECT_EQ(manager->notices, 0);
    dispatchClock->advance(std::chrono::seconds(1));
    support.limitedQueue.queue()->sync([] {});
    EXPECT_EQ(manager->notices, 1) << "the re-check goes to the network-change handling";

    // Two re-checks may wait at once; a third is dropped.
    apply(state);
    connection->delayPrimaryServiceCheck = true;
    before = repairs();
    // The wall clock still stands 10 seconds after the noted time, although the dispatch clock has
    // moved by 11, so all three checks fall into the waiting period. Two of them are queued, which
    // takes the count from 1 to 3.
    for (int i = 0; i < 3; ++i) support.checkFullDNS();
    EXPECT_EQ(repairs(), before);
    dispatchClock->advance(std::chrono::seconds(11));
    support.limitedQueue.queue()->sync([] {});
    EXPECT_EQ(manager->notices, 3);

    // Eleven seconds after the last acted-on mismatch it is acted on again.
    wallClock.advance(std::chrono::seconds(1));
    // The wall clock is now exactly 11 seconds past the noted time, which no longer counts as too
    // soon.
    support.checkFullDNS();
    EXPECT_EQ(restores(*connection), (std::vector<std::string>{serviceLine, stateLine, serviceLine}));
}

// Servers are compared before domains, and their order does not matter: the reversed pair passes
// and the case goes on to report the domains. A connection without domains of its own skips that
// comparison.
TEST_F(DNSSupportTest, SplitDNSComparesTheConnectionsOwnService)
{
    struct Case {
        std::string name;
        Array servers, domains;
        std::vector<std::string> connectionDomains;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"the connection's servers and domains", {"10.8.0.1", "2001:db8::53"}, {"corp.test"}, {"corp.test"}, std::nullopt},
        {"only the reachable servers, other domains are not compared", {"10.8.0.1"}, {"x.test"}, {"corp.test"},
         std::nullopt},
        {"other servers", {"192.0.2.53"}, {"corp.test"}, {"corp.test"}, "DNS change detected, restoring DNS settings"},
        {"other search domains", {"2001:db8::53", "10.8.0.1"}, {"x.test"}, {"corp.test"},
         "DNS search domains change detected, restoring DNS settings"},
        {"no domains of its own", {"10.8.0.1", "2001:db8::53"}, {"x.test"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreState state;
        // A split connection's service is named after its interface, so the key ends in tun7.
        state.written["State:/Network/Service/com.corvantis.Tamberlyn.tun7/DNS"] =
            Dict{{"ServerAddresses", c.servers}, {"SearchDomains", c.domains}};
        apply(state);
        {
            std::lock_guard lock(manager->mutex);
            // Every case uses tun7, and connections are found by interface. One left from the
            // previous case could be found in place of the new one.
            manager->connections.clear();
        }
        auto connection = connected(DNSMode::split);
        // Replaces the single server given by connected(), so that each case compares against the
        // same pair.
        connection->dnsServers = std::vector<IPAddress>{address("10.8.0.1"), address("2001:db8::53")};
        connection->dnsSearchDomains = c.connectionDomains;
        support.monitorDNSChanges = true;
        support.restoreDNSIfChanged("tun7");
        EXPECT_EQ(restores(*connection), c.expected ? std::vector<std::string>{*c.expected} : std::vector<std::string>{});
        // Not monitoring, another interface, or a full-DNS connection: nothing.
        support.monitorDNSChanges = false;
        // The store still differs in the failing cases, so a call that got past its condition
        // would add a second line. An unchanged count shows that each of the three conditions
        // holds the check back.
        support.restoreDNSIfChanged("tun7");
        support.monitorDNSChanges = true;
        support.restoreDNSIfChanged("tun8");
        connection->dnsMode = DNSMode::full;
        support.restoreDNSIfChanged("tun7");
        EXPECT_EQ(restores(*connection).size(), c.expected ? 1u : 0u);
    }
}

// Connect, disconnect and network-change calls only queue their work, so each is followed by an
// empty sync before its effect is read. The wrong server stays in the store throughout, which
// makes every check that does run visible as one more line.
TEST_F(DNSSupportTest, MonitoringRunsWhileAFullDNSConnectionIsUp)
{
    StoreState state;
    (*state.written[ours + "/DNS"].asDictionary())["ServerAddresses"] = Array{"192.0.2.53"};
    apply(state);
    auto split = connected(DNSMode::split);
    support.connectionConnected(split);
    support.queue->sync([] {});
    EXPECT_TRUE(support.monitorDNSChanges) << "whatever the mode";

    auto full = connected(DNSMode::full);
    support.connectionConnected(full);
    support.queue->sync([] {});
    EXPECT_EQ(restores(*full), std::vector<std::string>{"Global DNS change detected, restoring DNS settings"});

    // The repair did not alter the store, so the same difference is found again and the count goes
    // to 2.
    support.networkChanged();
    support.queue->sync([] {});
    EXPECT_EQ(restores(*full).size(), 2u);

    // The split connection going down leaves the full one to watch.
    support.connectionDisconnected(split);
    support.queue->sync([] {});
    EXPECT_TRUE(support.monitorDNSChanges);

    // The connection has to leave the connected state before the support is told. The manager's
    // list still holds it, so its state is what shows that no full-DNS connection is up.
    full->disconnect(false, "Manual");
    support.connectionDisconnected(full);
    support.queue->sync([] {});
    EXPECT_FALSE(support.monitorDNSChanges) << "connected split connections do not count";
    support.networkChanged();
    support.queue->sync([] {});
    EXPECT_EQ(restores(*full).size(), 2u);
}

// The map is built from pairs of service keys, one with the domains and one with the device. For
// shared.test, which A and B both list, B's eth1 replaces A's eth0. C has no interface key, D's
// domains are a string instead of an array and E's device name is a number, so these three add
// nothing.
TEST_F(DNSSupportTest, SearchDomainsMapToTheirServicesDevice)
{
    StoreState state;
    state.written = {
        {"Setup:/Network/Service/A/DNS", Dict{{"SearchDomains", Array{"a.test", "shared.test"}}}},
        {"Setup:/Network/Service/A/Interface", Dict{{"DeviceName", "eth0"}}},
        {"Setup:/Network/Service/B/DNS", Dict{{"SearchDomains", Array{"shared.test"}}}},
        {"Setup:/Network/Service/B/Interface", Dict{{"DeviceName", "eth1"}}},
        {"Setup:/Network/Service/C/DNS", Dict{{"SearchDomains", Array{"c.test"}}}},
        {"Setup:/Network/Service/D/DNS", Dict{{"SearchDomains", "d.test"}}},
        {"Setup:/Network/Service/D/Interface", Dict{{"DeviceName", "eth3"}}},
        {"Setup:/Network/Service/E/DNS", Dict{{"SearchDomains", Array{"e.test"}}}},
        {"Setup:/Network/Service/E/Interface", Dict{{"DeviceName", 4}}},
    };
    apply(state);
    EXPECT_EQ(support.interfacesBySearchDomain(),
              (std::map<std::string, std::string>{{"a.test", "eth0"}, {"shared.test", "eth1"}}));
}

} // namespace
} // namespace connectiontest
