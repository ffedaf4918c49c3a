// What the helper is told when a tunnel is up and when it has gone, over which channel, and the
// one reply that is read.
#include "tests/support/app/connections/ConnectionTestFixture.hpp"

#include "CorvantisCore/IP/IPRoutingTable.hpp"
#include "tests/support/app/FakeHelper.hpp"

namespace connectiontest {
namespace {

using corvantis::IPAddress;
using corvantis::IPCDictionary;
using corvantis::IPRoute;
using platform::PropertyList;
using DNSMode = VPNGUIConnection::DNSMode;

// The parse result is dereferenced unchecked, so pass only valid address literals.
IPAddress address(const std::string& text) { return *IPAddress::fromString(text); }

// Makes one recording helper the application's channel and gives the routing table two fixed
// routes, so that each test can read exactly what was sent and predict which DNS servers count as
// reachable. Tests that need a channel belonging to the connection set connectionIPC themselves.
class RegistrationTest : public ConnectionTest {
protected:
    void SetUp() override
    {
        ConnectionTest::SetUp();
        // 10/8 and 2001:db8::/32 lead somewhere; everything else has no route.
        corvantis::IPRoutingTable::setTableSource([](IPAddress::Family family, bool) {
            if (family == IPAddress::Family::IPv4) return std::vector<IPRoute>{*IPRoute::withInterface("10.0.0.0", 8, "lo")};
            return std::vector<IPRoute>{*IPRoute::withInterface("2001:db8::", 32, "lo")};
        });
        // Connections made by tunnel() have no connectionIPC, so what they send ends up here.
        app.context()->tamberlynIPC = helper;
        // Both commands succeed by default. A test can call answer again for the same command to
        // put another reply in place.
        helper->answer("registerInterface", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("unregisterInterface", FakeHelper::reply(FakeHelper::ok()));
    }
    void TearDown() override
    {
        // The table source is static and outlives the fixture, so without this the made-up routes
        // would still be in force for later tests.
        corvantis::IPRoutingTable::setTableSource(nullptr);
        ConnectionTest::TearDown();
    }

    // A connection with a tunnel interface of that name, in the DNS mode given.
    std::shared_ptr<HookRecordingConnection> tunnel(std::optional<DNSMode> mode,
                                                    std::optional<std::string> name = "tun7")
    {
        // The recording subclass would only note the call, so the tests need the one that reaches
        // the real registration code.
        auto connection = makeConnection<RegisteringConnection>();
        connection->networkInterface = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer3);
        // Passing nullopt leaves an interface that exists but has no name yet, which is a
        // different case from having no interface at all.
        connection->networkInterface->bsdAdapter = std::move(name);
        connection->dnsMode = mode;
        // The tunnel gets an IPv4 address and no IPv6 one. In the split case the server
        // 2001:db8::53 is ignored on such a tunnel, even though the table has a route for it.
        connection->ipv4Address = corvantis::IPNetwork::fromStringWithMask("10.8.0.2/24");
        return connection;
    }

    // The base class's registration, with the hook recording of the test connection left out.
    class RegisteringConnection : public HookRecordingConnection {
    public:
        using HookRecordingConnection::HookRecordingConnection;
        // The qualified name makes this a direct call to the base implementation, past the
        // override in HookRecordingConnection.
        std::optional<IPCDictionary> registerInterface() override { return VPNGUIConnection::registerInterface(); }
        std::optional<IPCDictionary> unregisterInterface() override { return VPNGUIConnection::unregisterInterface(); }
    };

    // The test framework builds a new fixture for each test, so the list of sent messages starts
    // empty every time. Cases looped over within one test share it.
    std::shared_ptr<FakeHelper> helper = FakeHelper::make();
};

// Builds an array of text values only. Where a number is expected, as for a proxy port, the
// expectations spell out a PropertyList::Array instead, because the type matters in the
// comparison.
PropertyList texts(std::vector<std::string> values)
{
    PropertyList::Array out(values.begin(), values.end());
    return out;
}

// Compares the whole dictionary that was sent, so a missing key, an extra key or a value of the
// wrong type fails the case. Values that are not set still have to appear, as empty text, an empty
// array or dictionary, or false.
TEST_F(RegistrationTest, ContentCarriesEveryKeyWithItsType)
{
    struct Case {
        std::string name;
        // Runs after tunnel() has set the interface, mode and IPv4 address, and so can add to them
        // or replace them.
        std::function<void(VPNGUIConnection&)> setUp;
        DNSMode mode;
        IPCDictionary expected;
        // Holds the full log line about dropped servers, or nullopt when no such line may appear.
        std::optional<std::string> ignoredLine;
    };
    const std::vector<Case> cases = {
        {"full DNS with everything set",
         [](VPNGUIConnection& c) {
             // The first two addresses are covered by the IPv4 and the IPv6 route. The third has
             // no route, so it is left out of the message and named in the log line.
             c.dnsServers = std::vector<IPAddress>{address("10.8.0.1"), address("2001:db8::53"), address("192.0.2.53")};
             c.winsServers = std::vector<IPAddress>{address("10.8.0.5")};
             // The first entry is also sent alone as "domain", while the full list goes out as
             // "searchDomains".
             c.dnsSearchDomains = std::vector<std::string>{"corp.test", "lab.test"};
             // These entries are the starting point that the configuration's own lines are laid
             // over.
             c.proxyServers = PropertyList::Dictionary{{"proxy-https", PropertyList::Array{"192.0.2.9", 3128}},
                                                       {"proxy-http", PropertyList::Array{"192.0.2.8", 1}}};
             c.vpnConfiguration()->parse("#tamberlyn proxy-http 192.0.2.10 8080\n"
                                         "#tamberlyn proxy-socks 192.0.2.11 80x\n"
                                         "#tamberlyn proxy-automatic http://192.0.2.12/proxy.pac 8080\n"
                                         "#tamberlyn proxy-https\n"
                                         "#tamberlyn dnsloglevel debug\n");
             c.ipv4GatewayAddress = address("10.8.0.1");
             c.ipv6GatewayAddress = address("2001:db8::1");
             c.allowIPv4DefaultRouteOverride = true;
             // With both server addresses known, the IPv4 one is sent as "vpnServer".
             c.serverExternalIPv4Address = address("198.51.100.7");
             c.serverExternalIPv6Address = address("2001:db8::7");
         },
         DNSMode::full,
         {{"interface", "tun7"},
          {"dnsServers", texts({"10.8.0.1", "2001:db8::53"})},
          {"winsServers", texts({"10.8.0.5"})},
          {"domain", "corp.test"},
          {"searchDomains", texts({"corp.test", "lab.test"})},
          {"fullDNS", true},
          {"proxies", PropertyList::Dictionary{
                          {"proxy-https", PropertyList::Array{"192.0.2.9", 3128}},
                          {"proxy-http", PropertyList::Array{"192.0.2.10", 8080}},
                          {"proxy-socks", texts({"192.0.2.11", "80x"})},
                          {"proxy-automatic", texts({"http://192.0.2.12/proxy.pac", "8080"})},
                      }},
          {"ipv4Gateway", "10.8.0.1"},
          {"ipv6Gateway", "2001:db8::1"},
          {"allowIPv4DefaultRouteOverride", true},
          {"allowIPv6DefaultRouteOverride", false},
          {"vpnServer", "198.51.100.7"},
          {"isRepair", false},
          {"dnsLogLevel", "debug"}},
         "Ignoring unreachable DNS server/s: 192.0.2.53"},
        {"split DNS on an IPv4 tunnel, nothing else set",
         [](VPNGUIConnection& c) {
             c.dnsServers = std::vector<IPAddress>{address("10.8.0.1"), address("2001:db8::53"), address("192.0.2.53")};
             // Without an IPv4 server address, the IPv6 one is sent as "vpnServer".
             c.serverExternalIPv6Address = address("2001:db8::7");
         },
         DNSMode::split,
         {{"interface", "tun7"},
          {"dnsServers", texts({"10.8.0.1"})},
          {"winsServers", PropertyList::Array{}},
          {"domain", ""},
          {"searchDomains", PropertyList::Array{}},
          {"fullDNS", false},
          {"proxies", PropertyList::Dictionary{}},
          {"ipv4Gateway", ""},
          {"ipv6Gateway", ""},
          {"allowIPv4DefaultRouteOverride", false},
          {"allowIPv6DefaultRouteOverride", false},
          {"vpnServer", "2001:db8::7"},
          {"isRepair", false},
          {"dnsLogLevel", "info"}},
         "Ignoring unreachable DNS server/s: 2001:db8::53, 192.0.2.53"},
        {"nothing ignored, nothing logged",
         [](VPNGUIConnection& c) { c.dnsServers = std::vector<IPAddress>{address("10.8.0.1")}; },
         DNSMode::split,
         {{"interface", "tun7"},
          {"dnsServers", texts({"10.8.0.1"})},
          {"winsServers", PropertyList::Array{}},
          {"domain", ""},
          {"searchDomains", PropertyList::Array{}},
          {"fullDNS", false},
          {"proxies", PropertyList::Dictionary{}},
          {"ipv4Gateway", ""},
          {"ipv6Gateway", ""},
          {"allowIPv4DefaultRouteOverride", false},
          {"allowIPv6DefaultRouteOverride", false},
          {"vpnServer", ""},
          {"isRepair", false},
          {"dnsLogLevel", "info"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The helper is shared by the cases and each one sends two messages, so the count starts
        // at 0, 2 and 4. Only the difference says anything about this case.
        auto before = helper->sent().size();
        auto connection = tunnel(c.mode);
        c.setUp(*connection);
        // The helper's reply is handed back to the caller unchanged.
        EXPECT_EQ(connection->registerInterface(), FakeHelper::ok());
        auto sent = helper->sent();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().command, "registerInterface");
        EXPECT_EQ(sent.back().content, c.expected);
        EXPECT_TRUE(sent.back().wait);
        EXPECT_EQ(sent.back().timeout, 0) << "no time limit";
        EXPECT_TRUE(connection->interfaceRegistered);
        // The name is remembered separately from the interface, so that it can still be withdrawn
        // once the interface is gone.
        EXPECT_EQ(connection->interfaceRegisteredName, "tun7");

        bool loggedIgnored = false;
        for (const auto& line : messages(*connection)) {
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test.
            if (line.rfind("Ignoring unreachable DNS server/s: ", 0) != 0) continue;
            loggedIgnored = true;
            // When no line was expected, the comparison with "(none)" fails and prints the line
            // that turned up.
            EXPECT_EQ(line, c.ignoredLine.value_or("(none)"));
        }
        EXPECT_EQ(loggedIgnored, c.ignoredLine.has_value());

        // Registering again while registered is a repair.
        connection->registerInterface();
        EXPECT_EQ(helper->sent().back().content.at("isRepair"), PropertyList(true));
    }
}

// Registration needs a DNS mode other than off and an interface with a name. If either is lacking
// it returns nullopt and leaves the connection marked as unregistered.
TEST_F(RegistrationTest, NothingIsSentWithoutDNSOrAnInterfaceName)
{
    struct Case {
        std::string name;
        std::optional<DNSMode> mode;
        bool withInterface;
        std::optional<std::string> interfaceName;
    };
    const std::vector<Case> cases = {
        {"DNS off", DNSMode::off, true, "tun7"},
        {"no DNS mode", std::nullopt, true, "tun7"},
        {"no interface", DNSMode::full, false, "tun7"},
        {"an interface without a name yet", DNSMode::split, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is passed explicitly, so nullopt here really means no name and does not fall
        // back to the default "tun7".
        auto connection = tunnel(c.mode, c.interfaceName);
        if (!c.withInterface) connection->networkInterface.reset();
        EXPECT_EQ(connection->registerInterface(), std::nullopt);
        EXPECT_FALSE(connection->interfaceRegistered);
        EXPECT_FALSE(connection->interfaceRegisteredName);
    }
    // Checked once after the loop, which covers all the cases because they share the helper.
    EXPECT_TRUE(helper->sent().empty());
}

TEST_F(RegistrationTest, TheConnectionsOwnChannelGoesFirstAndNoChannelStillCountsAsRegistered)
{
    auto own = FakeHelper::make();
    own->answer("registerInterface", FakeHelper::reply({{"status", PropertyList("ERROR")}}));
    auto connection = tunnel(DNSMode::split);
    // A connection with its own channel uses that one and sends nothing over the application's.
    connection->connectionIPC = own;
    // An error reply comes back as it is.
    EXPECT_EQ(connection->registerInterface(), (IPCDictionary{{"status", PropertyList("ERROR")}}));
    EXPECT_EQ(own->commands(), std::vector<std::string>{"registerInterface"});
    EXPECT_TRUE(helper->sent().empty());

    // Now neither channel exists for the next connection. Registering has no reply to return, yet
    // the flag and the name are set, and unregistering clears both again.
    app.context()->tamberlynIPC = nullptr;
    auto alone = tunnel(DNSMode::split, "tun9");
    EXPECT_EQ(alone->registerInterface(), std::nullopt);
    EXPECT_TRUE(alone->interfaceRegistered);
    EXPECT_EQ(alone->interfaceRegisteredName, "tun9");
    alone->unregisterInterface();
    EXPECT_FALSE(alone->interfaceRegistered);
    EXPECT_FALSE(alone->interfaceRegisteredName);
}

// The flag starts out true and stays so only when the reply holds a real boolean true under
// "service-mismatch". Any other reply, or none, clears it.
TEST_F(RegistrationTest, RefreshNotesOnlyATrueServiceMismatch)
{
    struct Case {
        std::string name;
        FakeHelper::Answer answer;
        bool delay;
    };
    const std::vector<Case> cases = {
        {"mismatch", FakeHelper::reply({{"status", PropertyList("OK")}, {"service-mismatch", PropertyList(true)}}), true},
        {"no mismatch", FakeHelper::reply({{"status", PropertyList("OK")}, {"service-mismatch", PropertyList(false)}}),
         false},
        {"not a Bool", FakeHelper::reply({{"status", PropertyList("OK")}, {"service-mismatch", PropertyList(1)}}), false},
        {"plain OK", FakeHelper::reply(FakeHelper::ok()), false},
        {"no reply", FakeHelper::noReply(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the OK reply given in SetUp for this case.
        helper->answer("registerInterface", c.answer);
        auto connection = tunnel(DNSMode::full);
        connection->delayPrimaryServiceCheck = true;
        // Set by hand in place of a first registration, so that the refresh goes out as a repair.
        connection->interfaceRegistered = true;
        connection->refreshInterfaceRegistration();
        EXPECT_EQ(connection->delayPrimaryServiceCheck, c.delay);
        EXPECT_EQ(helper->sent().back().content.at("isRepair"), PropertyList(true));
    }
}

TEST_F(RegistrationTest, UnregistrationUsesTheRememberedNameOverTheApplicationsChannel)
{
    auto own = FakeHelper::make();
    auto connection = tunnel(DNSMode::split);
    connection->connectionIPC = own;
    connection->registerInterface();
    // The reset drops the interface but keeps the registered name, which is then the only record
    // of what has to be withdrawn.
    connection->resetConnectionState();
    ASSERT_FALSE(connection->networkInterface);
    ASSERT_EQ(connection->interfaceRegisteredName, "tun7") << "survives the reset";

    connection->unregisterInterface();
    auto sent = helper->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().command, "unregisterInterface");
    EXPECT_EQ(sent.back().content, (IPCDictionary{{"interface", PropertyList("tun7")}}));
    EXPECT_TRUE(sent.back().wait);
    EXPECT_EQ(sent.back().timeout, 0);
    EXPECT_EQ(own->commands(), std::vector<std::string>{"registerInterface"}) << "never over the connection's channel";
    EXPECT_FALSE(connection->interfaceRegisteredName);

    // The first withdrawal cleared the name, so a second call must leave the count as it is.
    const auto count = helper->sent().size();
    connection->unregisterInterface();
    EXPECT_EQ(helper->sent().size(), count) << "no name, nothing to withdraw";
}

// Here the state changes themselves trigger the messages. The exact list also shows that
// connecting and disconnecting send nothing, and that nothing is sent twice.
TEST_F(RegistrationTest, ConnectedRegistersAndDisconnectedWithdraws)
{
    auto connection = tunnel(DNSMode::split);
    connection->setStateWithReason({State::connecting, std::nullopt});
    connection->setStateWithReason({State::connected, std::nullopt});
    connection->setStateWithReason({State::disconnecting, std::nullopt});
    connection->setStateWithReason({State::disconnected, std::nullopt});
    EXPECT_EQ(helper->commands(), (std::vector<std::string>{"registerInterface", "unregisterInterface"}));
    EXPECT_EQ(helper->sent().back().content.at("interface"), PropertyList("tun7"));
}

} // namespace
} // namespace connectiontest
