/*
 * Checks when a dropped VPN connection is started again, how long the wait is and what cancels it.
 * A test loads a connection under uid "1", calls scheduleReconnect by hand in place of a real
 * drop, then moves dispatchClock forward and counts the attempts. Time on that clock stands still
 * until a test advances it, so delays of up to 600 seconds are checked to the second without real
 * waiting. Attempts are awaited with waitForAttempts before they are counted as made. The last
 * tests cover reachability and the autoreconnect setting, which is looked up along the folders of
 * the menu tree.
 */
#include "tests/support/app/connections/ManagerTestFixture.hpp"

namespace connectiontest {
namespace {

using namespace std::chrono_literals;

const std::string config = "client\nremote vpn.example.com 1194\n";

class ReconnectTest : public ManagerTest {
protected:
    // The loaded connections report to a recorder, so the state callback's own reconnects stay
    // out of the schedules these tests drive by hand.
    ReconnectTest()
    {
        auto isolated = makers();
        // The delegate passed in by the manager is ignored and the recorder put in its place. The
        // lambda reads recorder when a connection is made, so the fixture must outlive the
        // manager's use of it.
        isolated.connection = [this](const std::string& uid, std::shared_ptr<corvantis::VPNConfiguration> configuration,
                                     std::weak_ptr<VPNGUIConnectionDelegate>) -> std::shared_ptr<VPNGUIConnection> {
            ++connectionsMade;
            return VPNGUIConnection::make<AttemptConnection>(uid, configuration, recorder);
        };
        manager = VPNConnectionManager::create(isolated);
    }
    std::shared_ptr<RecordingConnectionDelegate> recorder = std::make_shared<RecordingConnectionDelegate>();
    // Writes the text as entry "1" and loads it through the manager, so the returned connection is
    // the one in the manager's list and not a loose copy.
    std::shared_ptr<AttemptConnection> load(const std::string& text = config)
    {
        writeEntry("1", text);
        manager->loadConnections();
        return loaded("1");
    }
    // Keeps the order of the log and picks lines by their first words, so tests can compare the
    // whole list and other log lines do not disturb them.
    std::vector<std::string> delayLines(const VPNGUIConnection& connection) const
    {
        std::vector<std::string> out;
        for (const auto& line : logMessages(connection))
            if (line.starts_with("Delaying") || line.starts_with("Connection will")) out.push_back(line);
        return out;
    }
};

TEST_F(ReconnectTest, ToggleFollowsTheState)
{
    // A toggle starts a disconnected connection and takes down one that is up or coming up, with
    // the reason "Manual". The disconnecting row keeps "Other", which shows that the toggle left
    // it alone.
    struct Case {
        State state;
        bool starts;
        std::optional<std::string> reasonAfter; // with the state disconnecting
    };
    const std::vector<Case> cases{
        {State::disconnected, true, std::nullopt},
        {State::connected, false, "Manual"},
        {State::connecting, false, "Manual"},
        {State::authenticating, false, "Manual"},
        {State::disconnecting, false, "Other"},
    };
    for (const auto& c : cases) {
        // Made directly with the manager as its delegate, so it is not in the manager's list;
        // toggleConnection works on the object it is given.
        auto connection = VPNGUIConnection::make<AttemptConnection>("t", std::make_shared<corvantis::OpenVPNConfiguration>(),
                                                                    manager);
        if (c.state != State::disconnected) connection->setStateWithReason({c.state, "Other"});
        manager->toggleConnection(connection);
        if (c.starts) {
            EXPECT_TRUE(connection->waitForAttempts(1));
            continue;
        }
        EXPECT_EQ(connection->stateWithReason(), (VPNGUIConnection::StateWithReason{State::disconnecting, c.reasonAfter}))
            << VPNGUIConnection::rawValue(c.state);
        // The manual mark is what later holds back the automatic reconnect, so it must be set for
        // the three rows the toggle takes down and stay clear where it did nothing.
        EXPECT_EQ(connection->manuallyDisconnected, c.state != State::disconnecting);
        EXPECT_EQ(connection->attempts, 0);
        connection->resetConnectionState();
    }
}

TEST_F(ReconnectTest, ConnectAllAndDisconnectAllGoThroughTheListWithTheirReason)
{
    for (const auto* uid : {"1", "2", "3"}) writeEntry(uid, config);
    manager->loadConnections();
    auto up = loaded("2");
    up->setStateWithReason({State::connected, std::nullopt});
    // Both bulk calls in this test are made from inside connectionsQueue, through sync, so their
    // pass over the list has ended when the next line runs.
    manager->connectionsQueue->sync([&] { manager->connectAll(); });
    EXPECT_TRUE(loaded("1")->waitForAttempts(1));
    EXPECT_TRUE(loaded("3")->waitForAttempts(1));
    EXPECT_EQ(up->attempts, 0);

    // The three connections now meet disconnectAll in different states: "2" connected, "3"
    // disconnecting and "1" disconnected. Just "2" takes on the new reason and the manual mark.
    auto going = loaded("3");
    going->setStateWithReason({State::disconnecting, "Earlier"});
    manager->connectionsQueue->sync([&] { manager->disconnectAll("AppleScript Disconnect"); });
    EXPECT_EQ(up->stateWithReason(), (VPNGUIConnection::StateWithReason{State::disconnecting, "AppleScript Disconnect"}));
    EXPECT_TRUE(up->manuallyDisconnected);
    EXPECT_EQ(going->stateWithReason().reason, "Earlier") << "a disconnecting connection ignores the call";
    EXPECT_EQ(loaded("1")->stateWithReason().state, State::disconnected);
    up->resetConnectionState();
    going->resetConnectionState();
}

TEST_F(ReconnectTest, DelaysClimbTheThrottleTableAndStayAtItsTop)
{
    auto connection = load();
    // One entry per attempt. Levels 0 to 8 give the first nine delays, and the last two attempts
    // repeat 600 because the level stops at 8.
    const std::vector<std::int64_t> delays{1, 5, 5, 10, 10, 30, 60, 300, 600, 600, 600};
    std::vector<std::string> expectedLines;
    for (std::size_t attempt = 0; attempt < delays.size(); ++attempt) {
        manager->scheduleReconnect(connection); // the connection dropped
        // The first delay of 1 second writes no log line, so the expected list starts with the
        // second attempt.
        if (attempt > 0)
            expectedLines.push_back("Delaying connection reconnect attempt by " + std::to_string(delays[attempt]) +
                                    " seconds");
        // Stops one second short of the delay, then adds that second. At attempt 3 the delay is
        // 10: after 9 seconds the count is still 3, after the tenth it becomes 4 and the level is
        // 4.
        dispatchClock->advance(std::chrono::seconds(delays[attempt] - 1));
        EXPECT_EQ(connection->attempts, static_cast<int>(attempt)) << "too early at attempt " << attempt;
        dispatchClock->advance(1s);
        // A fatal check, since every later round counts on this attempt having been made.
        ASSERT_TRUE(connection->waitForAttempts(static_cast<int>(attempt) + 1)) << "attempt " << attempt;
        EXPECT_EQ(connection->reconnectThrottleLevel, std::min<std::int64_t>(attempt + 1, 8));
    }
    EXPECT_EQ(delayLines(*connection), expectedLines);
}

TEST_F(ReconnectTest, AStaleTokenIsIgnored)
{
    auto connection = load();
    // Scheduling raises the throttle level at once, before the timer fires. That is why the second
    // drop below waits 5 seconds although the first timer never led to an attempt.
    manager->scheduleReconnect(connection); // 1 second, first token
    manager->toggleConnection(connection); // started by other means: the token goes
    ASSERT_TRUE(connection->waitForAttempts(1));
    EXPECT_TRUE(connection->pendingReconnects.tokens().empty());
    manager->scheduleReconnect(connection); // it dropped again: 5 seconds
    // The first timer is still on the clock and comes due here. Its token was removed by the
    // toggle, so it must do nothing; the second timer is due at 5 seconds, after the 4 more below.
    dispatchClock->advance(1s);
    EXPECT_EQ(connection->attempts, 1) << "the first timer found its token gone";
    dispatchClock->advance(4s);
    EXPECT_TRUE(connection->waitForAttempts(2));
}

TEST_F(ReconnectTest, NoReconnectAfterAManualDisconnectAndTheNextDropStartsAtOneSecond)
{
    auto connection = load();
    // Level 3 would mean a wait of 10 seconds, so the start above zero makes the return to level 0
    // visible.
    connection->reconnectThrottleLevel = 3;
    connection->setStateWithReason({State::connecting, std::nullopt});
    connection->disconnect(true, "Manual");
    connection->setStateWithReason({State::disconnected, std::nullopt});
    manager->scheduleReconnect(connection);
    EXPECT_EQ(dispatchClock->pendingCount(), 0u);
    EXPECT_EQ(connection->reconnectThrottleLevel, 0);

    connection->resetConnectionState(); // the attempt's end clears the manual mark
    manager->scheduleReconnect(connection);
    dispatchClock->advance(1s);
    EXPECT_TRUE(connection->waitForAttempts(1));
    // The missing log line confirms the short first delay, since longer ones are logged.
    EXPECT_TRUE(delayLines(*connection).empty());
}

TEST_F(ReconnectTest, ScheduledReconnectsRespectTheirGuards)
{
    // Guards act at two moments. A before hook must keep the timer from being set at all, while an
    // after hook changes things once it is set, so the check has to happen again when it fires.
    struct Case {
        const char* what;
        std::function<void(VPNConnectionManager&, AttemptConnection&)> before; // before scheduling
        std::function<void(VPNConnectionManager&, AttemptConnection&)> after;  // before the timer fires
        bool scheduled;
    };
    const std::vector<Case> cases{
        {"one-time connection", [](auto&, auto& c) { c.oneTimeConnection = true; }, {}, false},
        {"asleep", [](auto&, auto& c) { c.sleepFlag = true; }, {}, false},
        {"the computer went to sleep meanwhile", {}, [](auto& m, auto&) { m.processingSleep = true; }, true},
        {"the application is quitting", {}, [](auto& m, auto&) { m.appTerminating = true; }, true},
        {"a network reset runs", {}, [](auto& m, auto&) { m.processingNetworkReset = true; }, true},
        {"the connection sleeps", {}, [](auto&, auto& c) { c.sleepFlag = true; }, true},
        {"the level was reset", {}, [](auto&, auto& c) { c.reconnectThrottleLevel = 0; }, true},
        {"it is no longer disconnected", {}, [](auto&, auto& c) { c.setStateWithReason({State::connected, std::nullopt}); },
         true},
    };
    for (const auto& c : cases) {
        // Each row needs its own manager, because flags such as appTerminating would otherwise
        // carry over and hide a guard that fails.
        manager = makeManager();
        auto connection = load();
        if (c.before) c.before(*manager, *connection);
        manager->scheduleReconnect(connection);
        EXPECT_EQ(dispatchClock->pendingCount(), c.scheduled ? 1u : 0u) << c.what;
        if (c.after) c.after(*manager, *connection);
        // Also takes a set timer off the shared clock, so the next row's pendingCount starts from
        // 0.
        dispatchClock->advance(1s);
        // A missing attempt cannot be waited for. The short real pause gives a wrong one, made on
        // another thread, time to show up in the count.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(connection->attempts, 0) << c.what;
        connection->resetConnectionState();
    }
}

TEST_F(ReconnectTest, AnUnreachableServerWaitsForTheNetworkInstead)
{
    auto connection = load();
    // With this mark no timer is set at all; the connection waits on reconnectOnChange instead,
    // and the log line says so.
    connection->reachabilityFailDisconnected = true;
    manager->scheduleReconnect(connection);
    EXPECT_TRUE(connection->reconnectOnChange);
    EXPECT_EQ(dispatchClock->pendingCount(), 0u);
    EXPECT_EQ(delayLines(*connection),
              std::vector<std::string>{"Connection will be reconnected when it becomes reachable"});
}

TEST_F(ReconnectTest, AutoreconnectFalseHoldsUnlessAnAncestorFolderSharesReconnection)
{
    // The option is the text "true", not a boolean. A later row gives the text "false" to show
    // that the mere presence of the key does not share anything.
    const PropertyList::Dictionary shared{{"sharedReconnect", "true"}};
    struct Case {
        const char* what;
        std::string setting;
        Order order;
        bool reconnects;
    };
    const std::vector<Case> cases{
        {"no setting", "", {connectionEntry("1")}, true},
        {"capital F does not turn it off", "#tamberlyn autoreconnect False\n", {connectionEntry("1")}, true},
        {"false at the top level", "#tamberlyn autoreconnect false\n", {connectionEntry("1")}, false},
        {"false inside a sharing folder",
         "#tamberlyn autoreconnect false\n",
         {[&] { auto f = folderEntry("F", {connectionEntry("1")}); f["options"] = shared; return f; }()},
         true},
        {"false two folders below a sharing one",
         "#tamberlyn autoreconnect false\n",
         {[&] {
             // The option sits on Outer while the connection is in Inner, so a search that stops
             // at the direct parent would fail this row.
             auto f = folderEntry("Outer", {folderEntry("Inner", {connectionEntry("1")})});
             f["options"] = shared;
             return f;
         }()},
         true},
        {"a folder sharing with the text false",
         "#tamberlyn autoreconnect false\n",
         {[&] {
             auto f = folderEntry("F", {connectionEntry("1")});
             f["options"] = PropertyList::Dictionary{{"sharedReconnect", "false"}};
             return f;
         }()},
         false},
        {"a folder titled like the uid, inside a sharing one, is not the connection's node",
         "#tamberlyn autoreconnect false\n",
         {[&] { auto f = folderEntry("S", {folderEntry("1", {})}); f["options"] = shared; return f; }(),
          connectionEntry("1")},
         false},
    };
    // The setting line goes in front of the common configuration, and just the exact text "false"
    // turns reconnecting off. For such a connection the answer then depends on whether a folder
    // above its node shares.
    for (const auto& c : cases) {
        // The entry of the previous row is deleted and the manager replaced, so each row loads its
        // own text and nothing kept from before.
        fs::remove_all(library());
        manager = makeManager();
        writeEntry("1", c.setting + config);
        user.settings->connectionOrder.setWrappedValue({c.order});
        manager->loadConnections();
        // The tree is built from the saved order and the loaded connections, so it has to come
        // after both and before the question, which needs the node's ancestors.
        buildTree();
        EXPECT_EQ(manager->shouldAutoReconnect(loaded("1")), c.reconnects) << c.what;
    }
}

} // namespace
} // namespace connectiontest
