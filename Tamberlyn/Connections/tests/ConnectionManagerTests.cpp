/*
 * Drives a connection manager through loading, starting, removal and view refreshes, and checks
 * what its connections, its list and its callbacks show afterwards. The start-up tests load a
 * library and then start the manager; the others build connections by hand and insert them on the
 * manager's own queue. A test that needs its own callbacks puts them into the set of makers and
 * creates a new manager from it in place of the fixture's. Results that arrive later are awaited
 * by polling, by counting attempts or by running the main run loop.
 */
#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "Tamberlyn/Shell/Application.hpp"

namespace connectiontest {
namespace {

using namespace std::chrono_literals;

// Makes a connection with an empty weak pointer as its delegate, so it reports to no manager and a
// test has to insert it itself. Several of them may share a uid, which the removal test relies on.
std::shared_ptr<AttemptConnection> standalone(const std::string& uid, const std::string& text = "")
{
    auto configuration = corvantis::OpenVPNConfiguration::fromString(text, std::nullopt);
    return VPNGUIConnection::make<AttemptConnection>(uid, configuration, std::weak_ptr<VPNGUIConnectionDelegate>{});
}

// Case i is written as entry i + 1, so the "true" case becomes connection "1" and is the one
// expected to start. The value is matched exactly: "TRUE" and "yes" start nothing, just like
// "false" or a missing setting.
TEST_F(ManagerTest, StartRegistersTheObserversAndStartsOnlyStartOnOpenTrue)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"#tamberlyn startonopen true\n", true},   {"#tamberlyn startonopen TRUE\n", false},
        {"#tamberlyn startonopen yes\n", false},   {"#tamberlyn startonopen false\n", false},
        {"remote vpn.example.com\n", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) writeEntry(std::to_string(i + 1), cases[i].first);
    int observers = 0;
    std::shared_ptr<NetworkEventsDelegate> eventsDelegate;
    auto withObservers = makers();
    withObservers.startNetworkEvents = [&](std::shared_ptr<NetworkEventsDelegate> delegate) {
        eventsDelegate = std::move(delegate);
    };
    // Both callbacks have to be callable when the observer is made. The returned pointer is a mere
    // token for the manager to hold.
    withObservers.sleepObserver = [&](std::function<void()> willSleep, std::function<void()> didWake) {
        ++observers;
        EXPECT_TRUE(willSleep && didWake);
        return std::make_shared<int>(0);
    };
    manager = VPNConnectionManager::create(withObservers);
    manager->loadConnections();
    manager->start();
    EXPECT_EQ(observers, 1);
    // The network events and the DNS support reach this manager.
    EXPECT_EQ(eventsDelegate, std::static_pointer_cast<NetworkEventsDelegate>(manager));
    EXPECT_EQ(NetworkChangeManager::shared(), std::static_pointer_cast<NetworkChangeManager>(manager));
    // Attempts run in the background, so the expected one is waited for first. The zero counts are
    // read in a second loop, after starting is known to have got as far as a real attempt.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto connection = loaded(std::to_string(i + 1));
        ASSERT_TRUE(connection);
        if (cases[i].second) EXPECT_TRUE(connection->waitForAttempts(1)) << cases[i].first;
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (!cases[i].second) EXPECT_EQ(loaded(std::to_string(i + 1))->attempts, 0) << cases[i].first;
}

// No entry is written here, so connection "1" and the others come from loading alone. Starting in
// demo mode fills "1" with a ready-made log, addresses, rates and ciphers without running an
// attempt.
TEST_F(ManagerTest, DemoModeShowsConnectionOneConnectedWithTheSamplesOnly)
{
    app.context()->demoMode = true;
    manager->loadConnections();
    manager->start();
    auto demo = loaded("1");
    ASSERT_TRUE(demo);
    // The log grows while the test runs, so it is polled for up to 10 seconds. Both conditions are
    // needed: 21 lines with another last message do not yet show the connected state. On a timeout
    // the size assertion prints what did arrive.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline &&
           (logMessages(*demo).size() != 21 || logMessages(*demo).back() != "State changed to Connected"))
        std::this_thread::sleep_for(5ms);
    const auto messages = logMessages(*demo);
    ASSERT_EQ(messages.size(), 21u) << ::testing::PrintToString(messages);
    // The program and this system, named as every real attempt's banner names them.
    EXPECT_EQ(messages[0], "Tamberlyn Linux " + Application::shortVersion() + " (" + Application::bundleVersion() + ")");
    EXPECT_EQ(messages[2], VPNGUIConnection::runningOnLine());
    for (const auto& message : messages) EXPECT_EQ(message.find("Mac"), std::string::npos) << message;
    EXPECT_EQ(messages[3], "---------");
    EXPECT_EQ(messages[9], "Valid endpoint found: 123.45.67.254:1194:udp");
    EXPECT_EQ(messages[16], "/sbin/ifconfig utun10 123.45.67.1 123.45.67.2 mtu 1500 netmask 255.255.255.255 up");
    for (const auto& entry : demo->log()) EXPECT_EQ(entry.level, VPNGUIConnection::LogLevel::info);

    EXPECT_EQ(demo->stateWithReason().state, VPNGUIConnection::State::connected);
    EXPECT_EQ(demo->attempts, 0) << "no attempt runs";
    EXPECT_EQ(demo->ipv4Address, corvantis::IPNetwork::fromStringWithMask("123.45.67.1/24"));
    EXPECT_EQ(demo->serverExternalIPv4Address, corvantis::IPAddress::fromString("123.45.67.254"));
    EXPECT_EQ(demo->dnsServers, (std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("123.45.67.10"),
                                                                   *corvantis::IPAddress::fromString("123.45.67.11")}));
    // The demonstration claims to have been connected for two hours, 7200 seconds on the fixture's
    // clock.
    EXPECT_EQ(demo->connectedTime, wallClock.seconds() - 7200);
    const auto in = demo->trafficInRates(), out = demo->trafficOutRates();
    ASSERT_TRUE(in && out);
    ASSERT_EQ(in->size(), 60u);
    ASSERT_EQ(out->size(), 60u);
    // The incoming samples are multiples of 1 MiB and the outgoing ones of 512 KiB, so the last
    // outgoing sample of 4 * 524288 is 2 MiB.
    EXPECT_EQ(in->front(), 3u * 1048576);
    EXPECT_EQ(in->at(41), 2u * 1048576);
    EXPECT_EQ(out->back(), 4u * 524288);
    EXPECT_EQ(demo->currentTrafficRateIn(), 4u * 1048576);
    EXPECT_EQ(demo->currentTrafficRateOut(), 4u * 524288);
    // Both totals are whole MiB: 273678336 / 1048576 = 261 in and 130023424 / 1048576 = 124 out.
    EXPECT_EQ(demo->lastTrafficIn(), 273678336u);
    EXPECT_EQ(demo->lastTrafficOut(), 130023424u);
    // The connected work started the traffic timer; the demonstration stopped it again.
    ASSERT_TRUE(demo->trackTrafficRatesTimer());
    EXPECT_TRUE(demo->trackTrafficRatesTimer()->isCancelled());
    // A live timer would get the chance to add samples in these five seconds. Rates equal to the
    // copy taken above show that the made-up figures stay as they are.
    dispatchClock->advance(5s);
    EXPECT_EQ(demo->trafficInRates(), in);
    ASSERT_EQ(demo->vpnProtocol, "openvpn");
    EXPECT_EQ(demo->cipherDescription(), "AES-256-GCM (256 bit key)");
    EXPECT_EQ(demo->controlCipherDescription(), "TLS_AES_256_GCM_SHA384 (2048 bit RSA key)");
    ASSERT_TRUE(demo->controlCipher);
    EXPECT_EQ(demo->controlCipher->extra, "TLSv1.3");

    for (const auto& other : manager->snapshot()) {
        if (other == demo) continue;
        EXPECT_EQ(other->stateWithReason().state, VPNGUIConnection::State::disconnected) << other->uid;
        EXPECT_TRUE(other->log().empty()) << other->uid;
    }
}

// Demo mode goes by the uid "1". With only "2" and "3" loaded there is nothing to show, and no
// other connection may be picked instead.
TEST_F(ManagerTest, DemoModeWithoutConnectionOneChangesNothing)
{
    writeEntry("2", "remote vpn.example.com\n");
    writeEntry("3", "remote vpn.example.com\n");
    manager->loadConnections();
    app.context()->demoMode = true;
    manager->start();
    // Nothing signals that no change will come, so the pause gives background work time to show
    // itself before the checks.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(uids(), (std::vector<std::string>{"2", "3"}));
    for (const auto& connection : manager->snapshot()) {
        EXPECT_EQ(connection->stateWithReason().state, VPNGUIConnection::State::disconnected);
        EXPECT_TRUE(connection->log().empty());
        EXPECT_FALSE(connection->ipv4Address);
    }
    app.context()->demoMode = false;
}

// Two objects share the uid "x", so the map can name just one of them while the list holds both.
// The steps run in one block on the connections queue because they read the list directly.
TEST_F(ManagerTest, RemovalGoesByTheMappedObjectItself)
{
    auto first = standalone("x"), second = standalone("x"), other = standalone("y");
    manager->connectionsQueue->sync([&] {
        manager->insertConnection(first);
        manager->insertConnection(other);
        manager->insertConnection(second); // the map now names the second
        // The list is now first, other, second, and "x" names the second. Removal takes out that
        // very object, not the first entry with a matching uid, so first and other remain.
        // Afterwards "x" finds nothing, although the first is still listed.
        manager->removeConnection("x");
        EXPECT_EQ(manager->connectionList, (std::vector<std::shared_ptr<VPNGUIConnection>>{first, other}));
        EXPECT_EQ(manager->connection("x"), nullptr);
        manager->removeConnection("absent");
        EXPECT_EQ(manager->connectionList.size(), 2u);
    });
}

// A candidate has to be connected and in full DNS mode. A later one replaces the current choice
// only if it connected more recently and has DNS servers; the first needs none to be chosen.
TEST_F(ManagerTest, LatestFullDNSConnectionPrefersTheNewestWithDNSServers)
{
    const std::int64_t now = wallClock.seconds();
    struct Candidate {
        std::string uid;
        State state;
        VPNGUIConnection::DNSMode mode;
        std::int64_t connectedSecondsAgo;
        bool hasDNSServers;
    };
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        std::optional<std::string> expected;
    };
    using M = VPNGUIConnection::DNSMode;
    // With times of now - 50 for "a" and now - 5 for "b", "b" wins if it has a server and loses if
    // its list is empty. Equal times are not newer, so "a" stays.
    const std::vector<Case> cases{
        {"none qualifies", {{"a", State::connected, M::split, 1, true}, {"b", State::connecting, M::full, 1, true}},
         std::nullopt},
        {"the same second keeps the earlier", {{"a", State::connected, M::full, 5, true}, {"b", State::connected, M::full, 5, true}},
         "a"},
        {"a newer one with DNS servers replaces", {{"a", State::connected, M::full, 50, true}, {"b", State::connected, M::full, 5, true}},
         "b"},
        {"a newer one without DNS servers does not; the first needs none",
         {{"a", State::connected, M::full, 50, false}, {"b", State::connected, M::full, 5, false}}, "a"},
    };
    for (const auto& c : cases) {
        // A new manager for each case keeps the candidates of the previous one, which reuse the
        // uids "a" and "b", out of the choice.
        manager = makeManager();
        for (const auto& candidate : c.candidates) {
            auto connection = standalone(candidate.uid);
            connection->setStateWithReason({candidate.state, std::nullopt});
            connection->connectedTime = now - candidate.connectedSecondsAgo;
            connection->dnsMode = candidate.mode;
            // The list is present but empty, which differs from an unset one.
            connection->dnsServers = std::vector<corvantis::IPAddress>{};
            if (candidate.hasDNSServers) connection->dnsServers->push_back(*corvantis::IPAddress::fromString("10.8.0.1"));
            manager->connectionsQueue->sync([&] { manager->insertConnection(connection); });
        }
        auto choice = manager->latestFullDNSConnection();
        EXPECT_EQ(choice ? std::optional(choice->uid) : std::nullopt, c.expected) << c.what;
    }
}

// The uids are deliberately out of numeric order: the index counts list positions from 0, so "7"
// gets 0, "2" gets 1 and "9" gets 2.
TEST_F(ManagerTest, AppleScriptConnectionsAreNumberedInListOrder)
{
    for (const auto* uid : {"7", "2", "9"}) {
        auto connection = standalone(uid);
        manager->connectionsQueue->sync([&] { manager->insertConnection(connection); });
    }
    const auto scripted = manager->appleScriptConnections();
    ASSERT_EQ(scripted.size(), 3u);
    for (std::int64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(scripted[i].index, i);
        EXPECT_EQ(scripted[i].connection.lock(), manager->snapshot()[i]);
    }
}

TEST_F(ManagerTest, RefreshingTheViewsOfAnEmptyLibraryShowsNothingActive)
{
    // The optionals tell a callback that was never called from one that reported zero or false,
    // which are the values expected for an empty library.
    std::optional<std::pair<std::int64_t, std::int64_t>> icon;
    std::optional<bool> detailsEnabled;
    int listUpdates = 0;
    auto views = makers();
    views.updateMenuIcon = [&](std::int64_t connected, std::int64_t connecting) { icon = {connected, connecting}; };
    views.updateConnectionsList = [&] { ++listUpdates; };
    views.setDetailsItemEnabled = [&](bool enabled) { detailsEnabled = enabled; };
    manager = VPNConnectionManager::create(views);
    manager->refreshViews(true, true, true);
    // The callbacks arrive through the main run loop, so it has to be run here until all three
    // have reported or 5 seconds have passed.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return icon && detailsEnabled && listUpdates == 1; }, 5s));
    EXPECT_EQ(icon, (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(detailsEnabled, false);

    auto connecting = standalone("1"), authenticating = standalone("2"), connected = standalone("3");
    connecting->setStateWithReason({State::connecting, std::nullopt});
    authenticating->setStateWithReason({State::authenticating, std::nullopt});
    connected->setStateWithReason({State::connected, std::nullopt});
    manager->connectionsQueue->sync([&] {
        for (const auto& c : {connecting, authenticating, connected}) manager->insertConnection(c);
    });
    // Without clearing the earlier values the wait below would end at once on stale ones.
    icon.reset();
    detailsEnabled.reset();
    // The second argument governs the connections list; passing false is why its count stays at 1.
    manager->refreshViews(true, false, true);
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return icon && detailsEnabled; }, 5s));
    // One connected, and two on the way: authenticating counts as connecting for the icon.
    EXPECT_EQ(icon, (std::pair<std::int64_t, std::int64_t>{1, 2}));
    EXPECT_EQ(detailsEnabled, true);
    EXPECT_EQ(listUpdates, 1);
    for (const auto& c : {connecting, authenticating, connected}) c->resetConnectionState();
}

} // namespace
} // namespace connectiontest
