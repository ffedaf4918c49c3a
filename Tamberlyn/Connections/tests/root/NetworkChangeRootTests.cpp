// Reachability and the network-change handling over a real routing table and real links, in a
// namespace each test makes for itself and runs itself in.
#include "tests/support/app/connections/ConnectionTestFixture.hpp"
#include "../FakeNetworkChangeManager.hpp"

#include "NamespaceRerun.hpp"

#include <signal.h>

#include <atomic>

namespace connectiontest {
namespace {

// The server's network leaves through up0 (its peer up1 is up); dead0's peer is down, so its
// network's route stays but leads nowhere; tunvpn stands in for the VPN's own interface.
void makeLinks(const netns::Namespace& ns)
{
    // A veth end has a carrier only while its peer is up too, which lets the tests have a link
    // that is set up and yet leads nowhere. A failed ASSERT leaves this function only, so the
    // caller has to check for it.
    ASSERT_EQ(ns.ip({"link", "add", "up0", "type", "veth", "peer", "name", "up1"}), 0);
    ASSERT_EQ(ns.ip({"link", "add", "dead0", "type", "veth", "peer", "name", "dead1"}), 0);
    ASSERT_EQ(ns.ip({"link", "add", "tunvpn", "type", "veth", "peer", "name", "tunpeer"}), 0);
    for (const auto& [link, network] : {std::pair{"up0", "10.99.0.2/24"}, std::pair{"dead0", "10.98.0.2/24"},
                                        std::pair{"tunvpn", "10.96.0.2/24"}}) {
        ASSERT_EQ(ns.ip({"addr", "add", network, "dev", link}), 0);
        ASSERT_EQ(ns.ip({"link", "set", link, "up"}), 0);
    }
    // The peers of up0 and tunvpn are raised; dead1 is left down, which takes the carrier from
    // dead0.
    ASSERT_EQ(ns.ip({"link", "set", "up1", "up"}), 0);
    ASSERT_EQ(ns.ip({"link", "set", "tunpeer", "up"}), 0);
    // A network behind the VPN, reached through tunvpn without being that link's own.
    ASSERT_EQ(ns.ip({"route", "add", "10.95.0.0/24", "dev", "tunvpn"}), 0);
}

class NetworkChangeRootTest : public ConnectionTest {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ConnectionTest::SetUp();
        NetworkChangeManager::setShared(manager);
    }
    void TearDown() override
    {
        // The shared manager is cleared before the base fixture is torn down, the reverse of the
        // order in SetUp.
        NetworkChangeManager::setShared({});
        ConnectionTest::TearDown();
    }
    // Outside: the namespace and its links, and the run inside.
    void runInNamespace()
    {
        netns::Namespace ns("reach");
        makeLinks(ns);
        // Without this check a failure in makeLinks would be followed by a run in a half-built
        // namespace.
        if (!HasFatalFailure()) rerun::runInside(ns);
    }
    // Changes the namespace the process itself is in, so it is for the inner run; from outside,
    // the namespace's own ip() is used. A failure is recorded, but the calling test goes on.
    static void ip(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "ip");
        ASSERT_EQ(netns::run(arguments), 0);
    }
    // Looks for the whole line anywhere in the connection's log so far, so it cannot tell when the
    // line was written.
    static bool logged(const VPNGUIConnection& connection, const std::string& line)
    {
        auto lines = messages(connection);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::shared_ptr<FakeNetworkChangeManager> manager = std::make_shared<FakeNetworkChangeManager>();
};

// Reachable when its server 10.99.0.1 is, as the OpenVPN connection asks.
class ServerConnection : public HookRecordingConnection {
public:
    using HookRecordingConnection::HookRecordingConnection;
    bool isReachable() override { return checkReachability("10.99.0.1", 0, false); }
    // Only records that a connection attempt began; nothing is really connected. The flag is
    // atomic because the test polls it while the attempt may run on another thread.
    void connectionProcessing() override { started = true; }
    std::atomic<bool> started{false};
};

TEST_F(NetworkChangeRootTest, ReachabilityFollowsTheKernelsRoutesAndLinks)
{
    if (!rerun::inside()) {
        if (!netns::isRoot()) GTEST_SKIP() << "needs root";
        return runInNamespace();
    }
    struct Case {
        std::string host;
        bool allowVPNRoute;
        bool expected;
        std::vector<std::string> lines;
    };
    // One case for each outcome: a working route, a route over a link without carrier, no route at
    // all, and a route into the VPN. The last two cases differ only in allowVPNRoute, which turns
    // the same route from refused to accepted.
    const std::vector<Case> cases = {
        {"10.99.0.1", false, true, {}},
        {"10.98.0.1", false, false,
         {"Testing address: 10.98.0.1 Route points to inactive interface", "Route: 10.98.0.0/24 dead0"}},
        {"10.97.0.1", false, false, {"Testing address: 10.97.0.1 Not Reachable"}},
        {"10.95.0.1", false, false, {"Testing address: 10.95.0.1 Route points into VPN network", "Route: 10.95.0.0/24 tunvpn"}},
        {"10.95.0.1", true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // A new connection for each case, so that the log holds this case's lines alone.
        auto connection = makeConnection<ServerConnection>();
        connection->networkInterface = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer3);
        // Names the VPN's own adapter, which is how a route over tunvpn is known to lead into the
        // VPN.
        connection->networkInterface->bsdAdapter = "tunvpn";
        EXPECT_EQ(connection->checkReachability(c.host, 4, c.allowVPNRoute), c.expected);
        for (const auto& line : c.lines) EXPECT_TRUE(logged(*connection, line)) << line;
    }
}

TEST_F(NetworkChangeRootTest, LostRouteDisconnectsRestoredRouteReconnectsDownTunnelDrops)
{
    if (!rerun::inside()) {
        if (!netns::isRoot()) GTEST_SKIP() << "needs root";
        return runInNamespace();
    }
    auto connection = makeConnection<ServerConnection>();
    connection->networkInterface = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer3);
    connection->networkInterface->bsdAdapter = "tunvpn";
    connection->setStateWithReason({State::connecting, std::nullopt});
    connection->setStateWithReason({State::connected, std::nullopt});
    manager->connections = {connection};

    manager->handleNetworkChange();
    EXPECT_EQ(connection->stateWithReason().state, State::connected) << "nothing changed yet";

    ip({"route", "del", "10.99.0.0/24", "dev", "up0"});
    manager->handleNetworkChange();
    EXPECT_TRUE(logged(*connection, "Disconnecting connection as it is no longer reachable"));
    EXPECT_EQ(connection->stateWithReason(), (VPNGUIConnection::StateWithReason{State::disconnecting, "Network Change"}));

    // The automatic reconnection leaves it waiting for its server.
    connection->setStateWithReason({State::disconnected, "Network Change"});
    connection->resetConnectionState();
    connection->reconnectOnChange = true;
    manager->handleNetworkChange();
    EXPECT_TRUE(connection->reconnectOnChange) << "still unreachable";
    // The same route as before; up0 kept its address, so the server is reachable again.
    ip({"route", "add", "10.99.0.0/24", "dev", "up0"});
    manager->handleNetworkChange();
    EXPECT_TRUE(logged(*connection, "Reconnecting connection as it is now reachable"));
    EXPECT_TRUE(netns::waitFor([&] { return connection->started.load(); }, std::chrono::seconds(5)));

    // A fresh connection for the last part. Its server is still reachable through up0, so the
    // disconnection that follows can only come from the tunnel's own interface.
    auto tunnel = makeConnection<ServerConnection>();
    tunnel->networkInterface = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer3);
    tunnel->networkInterface->bsdAdapter = "tunvpn";
    tunnel->setStateWithReason({State::connecting, std::nullopt});
    tunnel->setStateWithReason({State::connected, std::nullopt});
    manager->connections = {tunnel};
    ip({"link", "set", "tunvpn", "down"});
    manager->handleNetworkChange();
    EXPECT_TRUE(logged(*tunnel, "The VPN network interface tunvpn has become inactive."));
    EXPECT_EQ(tunnel->stateWithReason(), (VPNGUIConnection::StateWithReason{State::disconnecting, "Inactive Interface"}));
    // The drop must not pass for a disconnection the user asked for.
    EXPECT_FALSE(tunnel->manuallyDisconnected);
}

} // namespace
} // namespace connectiontest
