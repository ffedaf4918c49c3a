/*
 * Checks what a connection does when OpenVPN reports a new state, and which warnings its DNS
 * settings give. A test takes a connection from attempt, sets the fields that would come from the
 * server or the system, and calls processStateChange or checkDNSSettings directly. It then reads
 * the state, the log written since attempt returned, and the recorded events or the lines that
 * reached the helper. The position in the log is kept in the fixture, so the connection made last
 * is the one whose log can be read.
 */
#include "OpenVPNConnectionFixture.hpp"

using namespace openvpntest;

namespace {

const std::string base = "client\nremote 192.0.2.1 1194 udp\n";

// The result of the parser is used unchecked, so the texts have to be valid addresses.
std::vector<corvantis::IPAddress> addresses(std::initializer_list<const char*> texts)
{
    std::vector<corvantis::IPAddress> out;
    for (const char* text : texts) out.push_back(*corvantis::IPAddress::fromString(text));
    return out;
}

class StateTest : public OpenVPNConnectionTest {
protected:
    // A connection in an attempt on an interface named `interfaceName` ("lo" exists everywhere).
    std::shared_ptr<TestConnection> attempt(const std::string& lines = "", bool withChannel = true)
    {
        auto connection = makeConnection(base + lines);
        connection->recordManagement = false;
        // A test that passes false gets a connection without a helper and may attach one later,
        // after its own settings are made.
        if (withChannel) connection->setChannel(helper);
        connection->setStateWithReason({State::connecting, std::nullopt});
        connection->networkInterface = corvantis::NetworkInterface::fromExistingInterface("lo");
        // The state change above can record events of its own; they are dropped so that a test
        // finds just those it caused.
        connection->clearEvents();
        // Taken last, so that lines logged while the connection was being set up are not counted
        // as the test's.
        logStart = connection->log().size();
        return connection;
    }
    // Without a level it returns the lines of every level. It starts at logStart, which the next
    // call of attempt overwrites, so read the log before making another connection.
    std::vector<std::string> newLog(const TestConnection& connection, std::optional<LogLevel> level = std::nullopt) const
    {
        std::vector<std::string> out;
        const auto all = logOf(connection);
        for (std::size_t i = logStart; i < all.size(); ++i)
            if (!level || all[i].first == *level) out.push_back(all[i].second);
        return out;
    }
    std::size_t logStart = 0;
};

// The texts are compared in full, so a change of wording in the connection has to be repeated
// here.
const std::string fullWarning =
    "WARNING: Full DNS is being used however no DNS servers are present. This will likely cause DNS resolution "
    "attempts to fail. Set a DNS server or change the DNS mode to resolve this warning.";
const std::string splitWarning =
    "WARNING: Split DNS is being used however no DNS domains are present. The DNS server/s for this connection may not "
    "be used. For more information please see: "
    "https://tamberlynvpn.com/support/kb/article/warning-split-dns-is-being-used-however-no-dns-domains-are-present/";
const std::string localWarning =
    "WARNING: A .local domain is present in the DNS domain list. The .local domain is reserved for mDNS. Using it as a "
    "DNS domain may cause DNS resolution attempts to fail or unexpected DNS behaviour.";
std::string routeWarning(const std::string& server, const std::string& interface)
{
    return "WARNING: The DNS server " + server +
           " is not routed through the VPN connection. DNS lookups to this server may travel over a different network "
           "interface (" +
           interface + ").";
}
std::string inUseWarning(const std::string& domain, const std::string& interface)
{
    return "WARNING: The DNS domain " + domain + " is already in use by interface " + interface +
           ". DNS resolution attempts for this domain may not use the VPN DNS server/s or fail to resolve.";
}

// Each case lists its warnings in the order they are logged, and a warning that is not listed
// fails the case.
TEST_F(StateTest, TheFiveDNSWarnings)
{
    using Mode = VPNGUIConnection::DNSMode;
    struct Case {
        std::string name;
        Mode mode;
        std::vector<corvantis::IPAddress> servers;
        std::vector<std::string> domains;
        std::vector<std::string> warnings;
    };
    // Two .local domains still give one warning, and it comes before the one about a domain in
    // use. "local" by itself counts as .local, while "localnet" does not, so whole labels are
    // compared and not just beginnings. The domain "corp" is served by en0 in these cases, yet it
    // is reported in split mode only; in full mode it passes without a word.
    const std::vector<Case> cases{
        {"full without servers", Mode::full, {}, {"corp"}, {fullWarning}},
        {"a server routed elsewhere", Mode::full, addresses({"10.0.0.53", "10.8.0.1"}), {"corp"},
         {routeWarning("10.0.0.53", "en0")}},
        {"split without domains", Mode::split, addresses({"10.8.0.1"}), {}, {splitWarning}},
        {"one .local warning", Mode::split, addresses({"10.8.0.1"}), {"corp", "office.local", "x.local"},
         {localWarning, inUseWarning("corp", "en0")}},
        {"local alone", Mode::full, addresses({"10.8.0.1"}), {"local"}, {localWarning}},
        {"localnet is no .local", Mode::full, addresses({"10.8.0.1"}), {"localnet"}, {}},
        {"a domain another interface serves", Mode::split, addresses({"10.8.0.1"}), {"corp", "own", "office"},
         {inUseWarning("corp", "en0")}},
        {"off says nothing", Mode::off, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto connection = attempt();
        // 10.8.0.1 leaves through the tunnel, 10.0.0.53 through en0.
        connection->routeInterfaces = {{"10.0.0.53", "en0"}, {"10.8.0.1", "lo"}};
        // "own" belongs to lo, the connection's own interface, so it is no conflict; "corp"
        // belongs to another one and is.
        connection->systemSearchDomains = {{"corp", "en0"}, {"own", "lo"}};
        connection->dnsMode = c.mode;
        connection->dnsServers = c.servers;
        connection->dnsSearchDomains = c.domains;
        connection->checkDNSSettings();
        EXPECT_EQ(newLog(*connection, LogLevel::warning), c.warnings) << c.name;
        // The check above looks at warnings alone; with DNS off, nothing may be logged at any
        // level.
        if (c.mode == Mode::off) EXPECT_TRUE(newLog(*connection).empty()) << c.name;
    }
}

// Takes the connection through CONNECTED with a DNS server and a domain pushed beforehand, and
// looks at what is made of them.
TEST_F(StateTest, ConnectedSettingsChooseTheDNSModeAndEndConnected)
{
    struct Case {
        std::string lines;
        std::string mode;
    };
    // Without a setting, the mode follows the routes: redirect-gateway gives Full and its absence
    // Split. The configuration's own dns setting wins over that, in either case of letters, as the
    // third line shows.
    const std::vector<Case> cases{
        {"", "Split"},
        {"redirect-gateway def1\n", "Full"},
        {"redirect-gateway def1\n#tamberlyn dns SPLIT\n", "Split"},
        {"#tamberlyn dns off\n", "Off"},
    };
    for (const auto& c : cases) {
        auto connection = attempt(c.lines, false);
        // Pushed before the state change, because the connection reads the pushed options while it
        // handles CONNECTED.
        connection->pushedCommands->addCommand("dhcp-option", {"DNS", "10.8.0.1"});
        connection->pushedCommands->addCommand("dhcp-option", {"DOMAIN", "corp.example"});
        connection->processStateChange("CONNECTED", "SUCCESS", "10.8.0.2");
        // Lets the connection's pending work finish before its log and state are read.
        drain(connection);
        const auto log = newLog(*connection, LogLevel::info);
        EXPECT_NE(std::find(log.begin(), log.end(), "DNS mode set to " + c.mode), log.end()) << c.lines;
        EXPECT_EQ(connection->stateWithReason().state, State::connected) << c.lines;
        EXPECT_EQ(connection->ipv4AssignedByServer, true);
        // With DNS off the pushed server is not taken over, and the line that names the mode is
        // the one info line beginning with "DNS ".
        if (c.mode == "Off") {
            EXPECT_TRUE(connection->dnsServers->empty());
            EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.starts_with("DNS "); }), 1);
        } else {
            EXPECT_EQ(connection->dnsServers, addresses({"10.8.0.1"})) << c.lines;
            EXPECT_EQ(connection->dnsSearchDomains, std::vector<std::string>{"corp.example"}) << c.lines;
        }
        // The script for connecting runs in each of these modes, also with DNS off.
        EXPECT_EQ(connection->events("runAccessServerScript"), std::vector<std::string>{"runAccessServerScript:connect"});
    }
}

// On a TAP interface that had DHCP turned on, addresses assigned by the server make DHCP or
// automatic IPv6 unnecessary. The cases show when the request to turn them off is sent and what it
// contains.
TEST_F(StateTest, ConnectedOnATapInterfaceTurnsOffWhatTheServerAssigned)
{
    const std::string tapDHCP = "dev tap\n#tamberlyn dhcp true\n";
    struct Case {
        std::string name;
        std::string lines;
        // Held as text, because a stored setting may read "true" and "false" or "1" and "0"; both
        // pairs have to work.
        std::string autoDisable;
        bool ipv6FromServer;
        // Normally the exact events expected. The single word "IPv6" is a marker instead, which
        // sends the case to the checks on parts of the message below.
        std::vector<std::string> disable;
    };
    // AutoDisableDHCP governs DHCP alone: in the IPv6 case it is "false" and automatic IPv6 is
    // still turned off. "True" with a capital does not count as dhcp being on, and without "dev
    // tap" nothing is sent whatever the server assigned.
    const std::vector<Case> cases{
        {"IPv4 from the server", tapDHCP, "true", false,
         {R"(disableDHCP:{"disableAutoIPv6": false, "disableDHCP": true, "interface": "lo", "ipSettings": {}})"}},
        {"the user keeps DHCP", tapDHCP, "false", false, {}},
        {"the user keeps DHCP (stored Bool)", tapDHCP, "0", false, {}},
        {"IPv4 from the server (stored Bool)", tapDHCP, "1", false,
         {R"(disableDHCP:{"disableAutoIPv6": false, "disableDHCP": true, "interface": "lo", "ipSettings": {}})"}},
        {"IPv6 only", tapDHCP, "false", true, {"IPv6"}},
        {"dhcp not exactly true", "dev tap\n#tamberlyn dhcp True\n", "true", false, {}},
        {"tun", "#tamberlyn dhcp true\n", "true", true, {}},
    };
    for (const auto& c : cases) {
        auto connection = attempt(c.lines, false);
        connection->settings["AutoDisableDHCP"] = c.autoDisable;
        connection->setChannel(helper);
        connection->dhcpEnabled = true;
        // The IPv6 address is set by hand because the state change below carries an IPv4 address
        // only.
        if (c.ipv6FromServer) {
            connection->ipv6AssignedByServer = true;
            connection->ipv6Address = corvantis::IPNetwork::fromString("2001:db8::2", 64);
        }
        connection->processStateChange("CONNECTED", "SUCCESS", "10.8.0.2");
        const auto sent = connection->events("disableDHCP:");
        if (c.disable == std::vector<std::string>{"IPv6"}) {
            ASSERT_EQ(sent.size(), 1u) << c.name;
            // Two parts are looked for instead of the whole text: which of the two is turned off,
            // and the address and prefix passed along for IPv6.
            EXPECT_NE(sent[0].find(R"("disableAutoIPv6": true, "disableDHCP": false,)"), std::string::npos) << sent[0];
            EXPECT_NE(sent[0].find(R"("ipSettings": {"IPv6Address": "2001:db8::2", "IPv6Prefix": 64})"), std::string::npos) << sent[0];
            EXPECT_FALSE(*connection->autoIPv6Enabled);
        } else {
            EXPECT_EQ(sent, c.disable) << c.name;
        }
        // The expectation hangs on the case's name: names beginning with "IPv4 from the server"
        // expect DHCP to be off afterwards, others expect it to be still on. Keep this in mind
        // when renaming or adding a case.
        EXPECT_EQ(*connection->dhcpEnabled, !c.name.starts_with("IPv4 from the server")) << c.name;
    }
}

// Several failures in a row, each with a connection of its own, so that the events of one cannot
// hide those of another.
TEST_F(StateTest, RestartsAuthenticationAndPrivateKeyFailures)
{
    // A restart for a refused login keeps the endpoint; a reset marks it failed.
    for (const auto& [description, failed] : std::vector<std::pair<std::string, std::size_t>>{{"auth-failure", 0}, {"connection-reset", 1}}) {
        auto connection = attempt();
        connection->endpoint = std::make_shared<VPNGUIConnection::Endpoint>("192.0.2.1", "udp", 1194);
        connection->processStateChange("RECONNECTING", description, std::nullopt);
        EXPECT_EQ(connection->stateWithReason().state, State::connecting);
        EXPECT_EQ(connection->failedEndpoints.size(), failed) << description;
    }

    auto connection = attempt("#tamberlyn static-challenge-acknowledge \"Read this\"\n");
    connection->processStateChange("AUTH", std::nullopt, std::nullopt);
    connection->processStateChange("AUTH", std::nullopt, std::nullopt);
    EXPECT_EQ(connection->stateWithReason().state, State::authenticating);
    // The text to acknowledge is shown at each AUTH and not just the first time, so two state
    // changes give two events.
    EXPECT_EQ(connection->events("acknowledge:"), (std::vector<std::string>{"acknowledge:|Read this", "acknowledge:|Read this"}));

    connection = attempt();
    // A wrong private key password removes the stored one, tells the user and ends the attempt, so
    // that the next attempt does not repeat the same wrong password.
    connection->processStateChange("EXITING", "private-key-password-failure", std::nullopt);
    drain(connection);
    EXPECT_EQ(connection->events("delete:"), std::vector<std::string>{"delete:Private Key"});
    EXPECT_EQ(connection->events("alert:"),
              std::vector<std::string>{"alert:Verification Failed|OpenVPN Verification Failed. Please reconnect to try again."});
    EXPECT_EQ(connection->events("disconnect:"), std::vector<std::string>{"disconnect:manual:Private Key Failure"});

    connection = attempt();
    // With the flag set the failure counts as dealt with, so the same reason arriving again gives
    // neither a second alert nor a second disconnect.
    connection->processedPrivateKeyError = true;
    connection->processStateChange("RECONNECTING", "private-key-password-failure", std::nullopt);
    EXPECT_TRUE(connection->events("alert:").empty());
    EXPECT_TRUE(connection->events("disconnect:").empty());
}

TEST_F(StateTest, TheRouteDelayIsReleasedOnceTheAwaitedAddressesAreThere)
{
    struct Case {
        std::string lines;
        bool withIPv4;
        bool released;
    };
    // Only "route-delay auto" is ever released; a fixed delay such as 5 is left to run. With auto,
    // the release waits for what the configuration asks for: nothing in the first case, an IPv4
    // address with dhcp, and an IPv6 address too with ipv6. The last case has IPv4 alone and so is
    // still held.
    const std::vector<Case> cases{
        {"route-delay auto\n", false, true},
        {"route-delay 5\n", false, false},
        {"route-delay auto\n#tamberlyn dhcp true\n", false, false},
        {"route-delay auto\n#tamberlyn dhcp true\n", true, true},
        {"route-delay auto\n#tamberlyn dhcp true\n#tamberlyn ipv6 true\n", true, false},
    };
    for (const auto& c : cases) {
        auto connection = attempt(c.lines);
        // The helper is shared by the cases and keeps its earlier lines, so the case is judged by
        // how many were added and not by the total.
        const auto before = managementLines(*helper).size();
        if (c.withIPv4) connection->ipv4Address = corvantis::IPNetwork::fromString("10.8.0.2", 24);
        connection->processStateChange("ASSIGN_IP", std::nullopt, std::nullopt);
        const auto lines = managementLines(*helper);
        EXPECT_EQ(lines.size() - before, c.released ? 1u : 0u) << c.lines;
        if (c.released) EXPECT_EQ(lines.back(), "route-delay-release\n");
    }
}

} // namespace
