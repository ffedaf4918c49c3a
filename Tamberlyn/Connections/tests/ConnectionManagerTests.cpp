#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "platform/dispatch/RunLoop.hpp"

namespace connectiontest {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<AttemptConnection> standalone(const std::string& uid, const std::string& text = "")
{
    auto configuration = corvantis::OpenVPNConfiguration::fromString(text, std::nullopt);
    return VPNGUIConnection::make<AttemptConnection>(uid, configuration, std::weak_ptr<VPNGUIConnectionDelegate>{});
}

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
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto connection = loaded(std::to_string(i + 1));
        ASSERT_TRUE(connection);
        if (cases[i].second) EXPECT_TRUE(connection->waitForAttempts(1)) << cases[i].first;
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (!cases[i].second) EXPECT_EQ(loaded(std::to_string(i + 1))->attempts, 0) << cases[i].first;
}

TEST_F(ManagerTest, RemovalGoesByTheMappedObjectItself)
{
    auto first = standalone("x"), second = standalone("x"), other = standalone("y");
    manager->connectionsQueue->sync([&] {
        manager->insertConnection(first);
        manager->insertConnection(other);
        manager->insertConnection(second); // the map now names the second
        manager->removeConnection("x");
        EXPECT_EQ(manager->connectionList, (std::vector<std::shared_ptr<VPNGUIConnection>>{first, other}));
        EXPECT_EQ(manager->connection("x"), nullptr);
        manager->removeConnection("absent");
        EXPECT_EQ(manager->connectionList.size(), 2u);
    });
}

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
        manager = makeManager();
        for (const auto& candidate : c.candidates) {
            auto connection = standalone(candidate.uid);
            connection->setStateWithReason({candidate.state, std::nullopt});
            connection->connectedTime = now - candidate.connectedSecondsAgo;
            connection->dnsMode = candidate.mode;
            connection->dnsServers = std::vector<corvantis::IPAddress>{};
            if (candidate.hasDNSServers) connection->dnsServers->push_back(*corvantis::IPAddress::fromString("10.8.0.1"));
            manager->connectionsQueue->sync([&] { manager->insertConnection(connection); });
        }
        auto choice = manager->latestFullDNSConnection();
        EXPECT_EQ(choice ? std::optional(choice->uid) : std::nullopt, c.expected) << c.what;
    }
}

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
    std::optional<std::pair<std::int64_t, std::int64_t>> icon;
    std::optional<bool> detailsEnabled;
    int listUpdates = 0;
    auto views = makers();
    views.updateMenuIcon = [&](std::int64_t connected, std::int64_t connecting) { icon = {connected, connecting}; };
    views.updateConnectionsList = [&] { ++listUpdates; };
    views.setDetailsItemEnabled = [&](bool enabled) { detailsEnabled = enabled; };
    manager = VPNConnectionManager::create(views);
    manager->refreshViews(true, true, true);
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
    icon.reset();
    detailsEnabled.reset();
    manager->refreshViews(true, false, true);
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return icon && detailsEnabled; }, 5s));
    EXPECT_EQ(icon, (std::pair<std::int64_t, std::int64_t>{1, 2}));
    EXPECT_EQ(detailsEnabled, true);
    EXPECT_EQ(listUpdates, 1);
    for (const auto& c : {connecting, authenticating, connected}) c->resetConnectionState();
}

} // namespace
} // namespace connectiontest
