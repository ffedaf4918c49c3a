/*
 * Checks what a connection object does without an attempt being started: its creation, the reset
 * of its state and the answers it derives from its configuration. The tests of derived values
 * append option lines to a short base text, build a connection through the fixture's
 * makeConnection and compare its answers with expected ones, mostly from a table. The reset test
 * instead fills the fields by hand, calls the reset directly and reads them back. The fixture's
 * helper serves there as the channel whose closing is observed.
 */
#include "OpenVPNConnectionFixture.hpp"

#include "platform/dispatch/DispatchWorkItem.hpp"
#include "platform/dispatch/Task.hpp"

#include <set>

using namespace openvpntest;

namespace {

// The closing newline matters: cases append option lines directly to this text, and without it
// their first word would run into "udp".
const std::string plainConfiguration = "client\ndev tun\nremote vpn.example.net 1194 udp\n";

} // namespace

// Creation refuses by returning null, so a caller has to test the result before using it. The
// accepted connection must also own two serial queues, told apart here by their labels.
TEST_F(OpenVPNConnectionTest, OnlyAnOpenVPNConfigurationMakesAConnection)
{
    // The text would do for OpenVPN as well, so the refusal rests on the class of the
    // configuration object and not on its content.
    auto generic = corvantis::VPNConfiguration::fromString("remote vpn.example.net\n", std::nullopt);
    EXPECT_EQ(OpenVPNGUIConnection::create("uid", generic, delegate), nullptr);
    EXPECT_EQ(OpenVPNGUIConnection::create("uid", nullptr, delegate), nullptr);

    auto connection = makeConnection(plainConfiguration);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->vpnProtocol, "openvpn");
    EXPECT_EQ(connection->vpnProtocolDisplayName, "OpenVPN");
    // The general accessor and the OpenVPN field must lead to the same configuration; with two
    // copies, an edit through one would be missing in the other.
    EXPECT_EQ(connection->vpnConfiguration(), connection->openVPNConfiguration);
    EXPECT_EQ(connection->lockQueue->label(), "com.corvantis.Tamberlyn.OpenVPNGUIConnection.lockQueue");
    EXPECT_EQ(connection->processStartQueue->label(), "com.corvantis.Tamberlyn.OpenVPNGUIConnection.processStartQueue");
    EXPECT_TRUE(connection->lockQueue->isSerial());
    EXPECT_TRUE(connection->processStartQueue->isSerial());
}

// Gives every per-attempt field a value of an attempt under way, then checks the reset's values.
TEST_F(OpenVPNConnectionTest, TheResetRestoresEveryPerAttemptFieldAndKeepsWhatOutlivesAnAttempt)
{
    auto connection = makeConnection(plainConfiguration);
    ASSERT_TRUE(connection);
    const auto address = corvantis::IPAddress::fromString("192.0.2.7");
    // Holding the first command list keeps its address in use, so the comparison after the reset
    // proves that a new list was made. A reset that merely emptied the old one would fail there.
    const auto fresh = connection->pushedCommands;
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->commands.empty());

    // Each value differs from what the reset should leave, so a field the reset forgets shows up
    // in the checks below. A new per-attempt field needs a line here and a check after the reset.
    auto dirty = [&] {
        connection->openVPNPid = 42;
        connection->ipv4NetGateway = address;
        connection->ipv6NetGateway = address;
        // Emptied on purpose: the reset state is a list that exists and has no entries, so an
        // unset value is the one that differs. The PKCS#11 count and certificates below follow the
        // same idea, with 0 and an empty list as their reset values.
        connection->addedIPv4Routes.reset();
        connection->addedIPv6Routes.reset();
        connection->ipv4AssignedByServer = true;
        connection->ipv6AssignedByServer = true;
        connection->ipv6DHCPAssigned = true;
        connection->authRefPassword = std::map<std::string, std::string>{{"Auth", "secret"}};
        connection->authRefsWithStaticChallenge = std::map<std::string, std::string>{{"Auth", "PIN"}};
        connection->processingChallenge = true;
        connection->openvpnASEchoPullData = std::map<std::string, std::string>{{"k", "v"}};
        connection->openvpnASConnectScript = "connect";
        connection->openvpnASDisconnectScript = "disconnect";
        connection->openvpnASEnvVariables = std::map<std::string, std::string>{{"A", "B"}};
        connection->openvpnASWebAuthUsername = "user";
        connection->dhcpEnabled = true;
        connection->autoIPv6Enabled = true;
        connection->usedKeychainLogin = true;
        connection->processedPrivateKeyError = true;
        connection->authFailIgnored = true;
        connection->negotiateCipherError = "cipher";
        connection->seenPKCS11Refs = std::vector<std::string>{"ref"};
        connection->lladdrAction = true;
        connection->pkcs11DeviceCount.reset();
        connection->pkcs11Certificates.reset();
        connection->pushedCommands->addCommand("route", {"10.0.0.0", "255.0.0.0"});
        connection->awsSAMLChallengeInstance = "aws";
        connection->authenticationToken = "token";
        connection->cachedUsername = "cached";
        connection->cachedReference = "Auth";
        connection->watchguardSAMLIDP = "idp";
        connection->watchguardSAMLSessionId = "session";
        connection->pkcs11Window = std::make_shared<CountingWindow>();
        connection->setChannel(helper);
    };
    dirty();
    // The test keeps its own reference to the work item. The connection's handle therefore cannot
    // expire just because the item died, and the item can still be asked afterwards whether it was
    // cancelled.
    auto heldRelease = platform::DispatchWorkItem::create([] {});
    connection->pendingHoldRelease = heldRelease;
    // Runs until its token is cancelled, so the bounded wait after the reset can succeed only if
    // the reset really stopped the task.
    auto dhcpTask = platform::Task::detached([](const platform::CancellationToken& token) {
        while (!token.isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // This task may finish at once. What counts is that the reset neither cancels it nor drops it
    // from the connection.
    auto watchTask = platform::Task::detached([](const platform::CancellationToken&) {});
    connection->tapDHCPAddressThread = dhcpTask;
    connection->dhcpWatchThread = watchTask;

    connection->resetConnectionState();

    EXPECT_FALSE(connection->openVPNPid);
    EXPECT_FALSE(connection->ipv4NetGateway);
    EXPECT_FALSE(connection->ipv6NetGateway);
    // An unset value would not equal an empty vector, so this also proves that the reset put a
    // list back after dirty() took it away.
    EXPECT_EQ(connection->addedIPv4Routes, std::vector<corvantis::IPRoute>{});
    EXPECT_EQ(connection->addedIPv6Routes, std::vector<corvantis::IPRoute>{});
    for (auto* flag : {&connection->ipv4AssignedByServer, &connection->ipv6AssignedByServer, &connection->ipv6DHCPAssigned,
                       &connection->processingChallenge, &connection->dhcpEnabled, &connection->autoIPv6Enabled,
                       &connection->usedKeychainLogin, &connection->processedPrivateKeyError, &connection->authFailIgnored,
                       &connection->lladdrAction})
        EXPECT_EQ(*flag, false);
    for (auto* map : {&connection->authRefPassword, &connection->authRefsWithStaticChallenge,
                      &connection->openvpnASEchoPullData, &connection->openvpnASEnvVariables})
        EXPECT_EQ(*map, (std::map<std::string, std::string>{}));
    EXPECT_FALSE(connection->openvpnASConnectScript);
    EXPECT_FALSE(connection->openvpnASDisconnectScript);
    EXPECT_FALSE(connection->openvpnASWebAuthUsername);
    EXPECT_FALSE(connection->negotiateCipherError);
    EXPECT_EQ(connection->seenPKCS11Refs, std::vector<std::string>{});
    EXPECT_EQ(connection->pkcs11DeviceCount, 0);
    ASSERT_TRUE(connection->pkcs11Certificates);
    EXPECT_TRUE(connection->pkcs11Certificates->empty());
    EXPECT_FALSE(connection->awsSAMLChallengeInstance);
    ASSERT_TRUE(connection->pushedCommands);
    // Compared as pointers: whoever still holds the list of the earlier attempt must not see
    // commands pushed in the next one.
    EXPECT_NE(connection->pushedCommands, fresh);
    EXPECT_TRUE(connection->pushedCommands->commands.empty());

    // The hold release and the address thread are stopped, not just forgotten.
    EXPECT_TRUE(heldRelease->isCancelled());
    EXPECT_TRUE(connection->pendingHoldRelease.expired());
    EXPECT_TRUE(dhcpTask->isCancelled());
    // The limit of five seconds turns a task that was not stopped into a failed check instead of a
    // test that hangs.
    EXPECT_TRUE(dhcpTask->wait(std::chrono::seconds(5)));
    EXPECT_FALSE(connection->tapDHCPAddressThread);
    // Released channels are closed.
    EXPECT_FALSE(connection->channel());
    // The fixture still holds the helper, so the disconnect comes from the reset closing the
    // channel and not from the last reference going away.
    EXPECT_TRUE(helper->isDisconnected());

    // What lives across attempts stays.
    EXPECT_EQ(connection->authenticationToken, "token");
    EXPECT_EQ(connection->cachedUsername, "cached");
    EXPECT_EQ(connection->cachedReference, "Auth");
    EXPECT_EQ(connection->watchguardSAMLIDP, "idp");
    EXPECT_EQ(connection->watchguardSAMLSessionId, "session");
    EXPECT_EQ(connection->dhcpWatchThread, watchTask);
    EXPECT_FALSE(watchTask->isCancelled());
    EXPECT_TRUE(connection->pkcs11Window);
    // No step of this test sets a state, and the reset must not bring one about either.
    EXPECT_EQ(connection->stateWithReason().state, State::disconnected);
}

// A port counts only as a positive number, with an optional plus sign. Missing, zero, negative,
// overflowing or non-numeric ports fall back to the default of the kind: 8080 for http-proxy and
// 1080 for socks-proxy. So "+3128" gives 3128, while "-80" and a twenty-digit number both give
// 8080. A bad port does not discard the host.
TEST_F(OpenVPNConnectionTest, ProxyServersTakeTheLastOccurrenceWithTheKindsDefaultPort)
{
    struct Case {
        std::string lines;
        std::string command;
        // Unset when the command is absent, which a caller can tell from a proxy whose port fell
        // back to the default.
        std::optional<OpenVPNGUIConnection::ProxyServer> expected;
    };
    const std::vector<Case> cases{
        {"http-proxy proxy.example.net\n", "http-proxy", {{"proxy.example.net", 8080}}},
        {"http-proxy proxy.example.net 3128\n", "http-proxy", {{"proxy.example.net", 3128}}},
        {"http-proxy proxy.example.net +3128\n", "http-proxy", {{"proxy.example.net", 3128}}},
        {"http-proxy proxy.example.net 0\n", "http-proxy", {{"proxy.example.net", 8080}}},
        {"http-proxy proxy.example.net -80\n", "http-proxy", {{"proxy.example.net", 8080}}},
        {"http-proxy proxy.example.net 99999999999999999999\n", "http-proxy", {{"proxy.example.net", 8080}}},
        {"http-proxy first 1\nhttp-proxy second 2\n", "http-proxy", {{"second", 2}}},
        // OpenVPN's own SOCKS default.
        {"socks-proxy 198.51.100.1\n", "socks-proxy", {{"198.51.100.1", 1080}}},
        {"socks-proxy 198.51.100.1 0\n", "socks-proxy", {{"198.51.100.1", 1080}}},
        {"socks-proxy 198.51.100.1 word\n", "socks-proxy", {{"198.51.100.1", 1080}}},
        {"socks-proxy 198.51.100.1 1080\n", "socks-proxy", {{"198.51.100.1", 1080}}},
        {"socks-proxy 198.51.100.1 9050\n", "socks-proxy", {{"198.51.100.1", 9050}}},
        {"", "socks-proxy", std::nullopt},
    };
    for (const auto& c : cases) {
        auto connection = makeConnection(plainConfiguration + c.lines);
        EXPECT_EQ(connection->proxyServer(c.command), c.expected) << c.lines;
    }
    // With both kinds present each accessor reads its own command, and configuredProxy names the
    // HTTP host "h" ahead of the SOCKS host "s". The SOCKS host is given only when there is no
    // http-proxy line.
    auto both = makeConnection(plainConfiguration + "http-proxy h 1\nsocks-proxy s 2\n");
    EXPECT_EQ(both->httpProxyServer(), (OpenVPNGUIConnection::ProxyServer{"h", 1}));
    EXPECT_EQ(both->socksProxyServer(), (OpenVPNGUIConnection::ProxyServer{"s", 2}));
    EXPECT_EQ(both->configuredProxy(), "h");
    EXPECT_EQ(makeConnection(plainConfiguration + "socks-proxy s 2\n")->configuredProxy(), "s");
    EXPECT_EQ(makeConnection(plainConfiguration)->configuredProxy(), std::nullopt);
}

// Endpoints keep the order of the remote lines, and "tcp" is listed as "tcp-client". A proto-force
// drops the remotes of other protocols: "tcp" leaves b alone, "udp" leaves a and c. "udp6" leaves
// none, because no remote here names that protocol and plain udp does not stand in for it.
TEST_F(OpenVPNConnectionTest, EndpointsFollowTheRemotesAndProtoForce)
{
    const std::string remotes = "client\nremote a.example.net 1194 udp\nremote b.example.net 443 tcp\n"
                                "remote c.example.net 1195 udp\n";
    // Checks on the way that each endpoint starts with no tries counted and nothing cached, then
    // returns the descriptions in list order.
    auto descriptions = [](const std::vector<std::shared_ptr<VPNGUIConnection::Endpoint>>& endpoints) {
        std::vector<std::string> out;
        for (const auto& endpoint : endpoints) {
            EXPECT_EQ(endpoint->tryCount, 0u);
            EXPECT_FALSE(endpoint->cachedDomain);
            EXPECT_FALSE(endpoint->cachedIPs);
            out.push_back(endpoint->description());
        }
        return out;
    };
    EXPECT_EQ(descriptions(makeConnection(remotes)->configuredEndpoints()),
              (std::vector<std::string>{"a.example.net:1194:udp", "b.example.net:443:tcp-client", "c.example.net:1195:udp"}));
    EXPECT_EQ(descriptions(makeConnection(remotes + "proto-force tcp\n")->configuredEndpoints()),
              (std::vector<std::string>{"b.example.net:443:tcp-client"}));
    EXPECT_EQ(descriptions(makeConnection(remotes + "proto-force udp\n")->configuredEndpoints()),
              (std::vector<std::string>{"a.example.net:1194:udp", "c.example.net:1195:udp"}));
    EXPECT_TRUE(makeConnection(remotes + "proto-force udp6\n")->configuredEndpoints().empty());
    EXPECT_TRUE(makeConnection("client\ndev tun\n")->configuredEndpoints().empty());

    // The order is random by design, so the descriptions are compared as sets; an ordered
    // comparison would fail now and then.
    const auto shuffled = descriptions(makeConnection(remotes + "remote-random\n")->configuredEndpoints());
    EXPECT_EQ(std::set<std::string>(shuffled.begin(), shuffled.end()),
              (std::set<std::string>{"a.example.net:1194:udp", "b.example.net:443:tcp-client", "c.example.net:1195:udp"}));

    // The configured server is the host of the first remote line, here a of the three, and is
    // unset without a remote.
    auto connection = makeConnection(remotes + "persist-remote-ip\n");
    EXPECT_EQ(connection->configuredServer(), "a.example.net");
    EXPECT_TRUE(connection->persistRemoteIP());
    EXPECT_FALSE(connection->remoteRandomHostname());
    EXPECT_TRUE(makeConnection(remotes + "remote-random-hostname\n")->remoteRandomHostname());
    EXPECT_EQ(makeConnection("client\n")->configuredServer(), std::nullopt);
}

// An absent command, a missing parameter and an unreadable value all read as 0, so a caller cannot
// tell them apart. Trailing characters spoil the whole number: "5x" gives 0, not 5. A plus sign is
// accepted, a minus sign is not, and the last of several lines wins, so 1 followed by 9 gives 9.
TEST_F(OpenVPNConnectionTest, ConnectRetryMaxReadsOnlyAPlainUnsignedNumber)
{
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"connect-retry-max 5\n", 5}, {"connect-retry-max +7\n", 7}, {"connect-retry-max -5\n", 0},
        {"connect-retry-max -0\n", 0}, {"connect-retry-max word\n", 0}, {"connect-retry-max 5x\n", 0},
        {"connect-retry-max 99999999999999999999\n", 0}, {"connect-retry-max\n", 0}, {"", 0},
        {"connect-retry-max 1\nconnect-retry-max 9\n", 9},
    };
    for (const auto& [lines, expected] : cases)
        EXPECT_EQ(makeConnection(plainConfiguration + lines)->connectRetryMax(), expected) << lines;
}
