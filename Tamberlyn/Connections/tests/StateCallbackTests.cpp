/*
 * Checks how the manager reacts when a connection changes state. Calling set on a connection runs
 * the state callback, and its effects are read from fakes: commands sent to the helper, calls to
 * the DNS watch, closed prompts, posted banners, recorded pauses and timers on dispatchClock. The
 * tests cover IPv6 blocking, the network reset after a drop, reconnects, the removal of one-time
 * connections, the count of active connections and quitting. Several change states from other
 * threads, because the callback must not depend on the main thread or hold up a second callback.
 */
#include "tests/support/app/connections/StateReactionTestFixture.hpp"

#include <thread>

namespace connectiontest {
namespace {

using namespace std::chrono_literals;
using Posts = std::vector<platform::NotificationContent>;

TEST_F(StateReactionTest, BlockingFollowsTheSettingTheTrafficAndTheConfigurationAndRetriesAfterARefusal)
{
    // Blocking is needed when the configuration says exactly "true", or when the setting is on and
    // all IPv4 traffic is routed, unless IPv6 is fully routed with an address as well. The second
    // row is that exception; in the third the address is missing, so blocking stays needed.
    struct Case {
        const char* name;
        bool setting, allIPv4, allIPv6, ipv6Address;
        std::string text;
        bool blocked;
    };
    const std::vector<Case> cases{
        {"all IPv4, no IPv6 address", true, true, false, false, "", true},
        {"all IPv4 and IPv6, an IPv6 address", true, true, true, true, "", false},
        {"all IPv6 routed but no address", true, true, true, false, "", true},
        {"not all IPv4", true, false, false, false, "", false},
        {"setting off", false, true, false, false, "", false},
        {"the configuration asks", false, false, true, true, "#tamberlyn blockipv6 true\n", true},
        {"the configuration asks, not exactly", false, false, false, false, "#tamberlyn blockipv6 TRUE\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        user.settings->blockIPv6.setWrappedValue(c.setting);
        auto connection = add(std::string("c-") + c.name, c.text);
        connection->allIPv4Traffic = c.allIPv4;
        connection->allIPv6Traffic = c.allIPv6;
        if (c.ipv6Address) connection->ipv6Address = corvantis::IPNetwork::fromString("fd00::5", 64);
        connection->set(State::connecting);
        // Connecting is enough to make blocking needed, but sends no command yet: the command list
        // further down holds nothing from these rows.
        EXPECT_EQ(manager->connectionsQueue->syncResult([&] { return manager->ipv6BlockingNeeded(); }), c.blocked);
        // A connection left active would still count towards the next row's answer.
        connection->set(State::disconnected);
    }

    user.settings->blockIPv6.setWrappedValue(true);
    auto first = add("first");
    auto second = add("second");
    first->allIPv4Traffic = second->allIPv4Traffic = true;
    // The helper refuses the first request, so the flag must stay false; a flag set too early
    // would keep the later attempts from being made.
    helper->answer("addBlockIPv6Routes", FakeHelper::reply({{"status", platform::PropertyList("ERROR")}}));
    first->set(State::connected);
    EXPECT_FALSE(manager->ipv6Blocked);
    helper->answer("addBlockIPv6Routes", FakeHelper::reply({{"status", platform::PropertyList("OK")},
                                                            {"code", platform::PropertyList(std::int64_t{0})}}));
    second->set(State::connected);
    EXPECT_FALSE(manager->ipv6Blocked) << "a reply that is not all text counts as none";
    helper->answer("addBlockIPv6Routes", FakeHelper::reply(FakeHelper::ok()));
    // A disconnect can lead to an add command: first is still connected and needs blocking, so
    // this state change serves as the next try.
    second->set(State::disconnected);
    EXPECT_TRUE(manager->ipv6Blocked);
    EXPECT_EQ(logMessages(*first).back(), "IPv6 blocking enabled");
    // No command goes out here, as blocking is already on. It is removed when the last connection
    // that needs it drops, which gives three adds and one remove in all.
    second->set(State::connected);
    first->set(State::disconnected);
    EXPECT_TRUE(manager->ipv6Blocked) << "the second connection still needs it";
    second->set(State::disconnected);
    EXPECT_FALSE(manager->ipv6Blocked);
    EXPECT_EQ(helper->commands(), (std::vector<std::string>{"addBlockIPv6Routes", "addBlockIPv6Routes",
                                                            "addBlockIPv6Routes", "removeBlockIPv6Routes"}));
    for (const auto& sent : helper->sent()) EXPECT_TRUE(sent.wait && sent.timeout == 10) << sent.command;
    EXPECT_NE(logMessages(*second).back(), "IPv6 blocking disabled") << "only active connections are told";

    // Without the channel no request can be sent, so the flag must not claim that blocking is on.
    app.context()->tamberlynIPC = nullptr;
    first->set(State::connected);
    EXPECT_FALSE(manager->ipv6Blocked) << "no channel leaves the flag";
}

TEST_F(StateReactionTest, DNSWatchStartsOnConnectAndEndsOnlyForFullDNS)
{
    auto full = add("full");
    auto split = add("split");
    full->dnsMode = VPNGUIConnection::DNSMode::full;
    split->dnsMode = VPNGUIConnection::DNSMode::split;
    // Eight state changes lead to three calls. The two steps down give a single call for full, and
    // none for split although its watch was started.
    for (auto state : {State::connecting, State::connected, State::disconnecting, State::disconnected}) {
        full->set(state);
        split->set(state);
    }
    EXPECT_EQ(dnsCalls, (std::vector<std::string>{"connected full", "connected split", "disconnected full"}));
}

// Records which of a connection's prompts the manager closes, and where.
class ClosingPrompts : public ConnectionPrompts {
public:
    void showLoginPrompt(const std::shared_ptr<VPNGUIConnection>&, const std::string&, const std::optional<std::string>&,
                         const std::optional<std::string>&) override
    {
    }
    void showAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>&, const std::string&, const std::string&,
                                   bool) override
    {
    }
    void closeLoginPrompt(const std::shared_ptr<VPNGUIConnection>& connection) override
    {
        record("login " + connection->uid);
    }
    void closeAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>& connection) override
    {
        record("acknowledgement " + connection->uid);
    }
    // The interface requires an answer; the closing of prompts does not depend on it.
    AlertButton showAlert(const std::string&, const std::string&, const std::optional<std::string>&,
                          const std::optional<std::string>&) override
    {
        return AlertButton::first;
    }
    // Hands over the records and empties the list under one lock, so each row sees just the
    // closings since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(closed_, {});
    }
    std::atomic<bool> offMain{false};

private:
    void record(const std::string& what)
    {
        // The mark is never cleared, so a single call from another thread in any row fails the
        // check at the end.
        if (!platform::DispatchQueue::isMainThread()) offMain = true;
        std::lock_guard lock(mutex_);
        closed_.push_back(what);
    }
    std::mutex mutex_;
    std::vector<std::string> closed_;
};

TEST_F(StateReactionTest, PromptsThatNoLongerApplyCloseOnTheMainQueue)
{
    auto prompts = std::make_shared<ClosingPrompts>();
    auto made = reactionMakers();
    made.prompts = prompts;
    // The manager is replaced before the connection is added, so that the connection is tied to
    // the one with these prompts.
    manager = VPNConnectionManager::create(made);
    auto connection = add("conn");
    struct Row {
        State state;
        std::vector<std::string> closed;
    };
    // A successful connection ends the acknowledgement prompt, while a disconnect ends both, the
    // login prompt first. The steps between leave prompts open, as the user may still have to
    // answer them.
    const std::vector<Row> rows{
        {State::connecting, {}},
        {State::authenticating, {}},
        {State::connected, {"acknowledgement conn"}},
        {State::disconnecting, {}},
        {State::disconnected, {"login conn", "acknowledgement conn"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(VPNGUIConnection::rawValue(row.state));
        connection->set(row.state);
        // The closings are queued on the main queue, so it has to be emptied before the records
        // are read.
        drain();
        EXPECT_EQ(prompts->take(), row.closed);
    }
    EXPECT_FALSE(prompts->offMain);
}

TEST_F(StateReactionTest, DisconnectsDuringSleepResetScheduleAndRemoveButPostNothing)
{
    user.settings->resetNetOnDisconnect.setWrappedValue(true);
    auto tree = std::make_shared<TestTreeNode>("Tamberlyn", "folder", TestTreeNode::Options{}, true);
    manager->menuStructure = tree;
    auto oneTime = add("once");
    auto node = std::make_shared<TestTreeNode>("once", "openvpn", TestTreeNode::Options{}, false);
    tree->insertObject(node, -1, true);
    // Shares its title with the connection "kept", to show that a drop of that connection does not
    // delete a folder by name.
    auto folderNamedLikeIt = std::make_shared<TestTreeNode>("kept", "folder", TestTreeNode::Options{}, false);
    tree->insertObject(folderNamedLikeIt, -1, true);
    oneTime->oneTimeConnection = true;
    auto kept = add("kept");

    // Set by hand, without the sleep call, so neither connection carries a sleepFlag and a
    // reconnect can still be scheduled.
    manager->processingSleep = true;
    oneTime->set(State::connected);
    kept->set(State::connected);
    ASSERT_TRUE(oneTime->hasConnectedThisSession);
    // This drop resets the network. The reset asks kept to disconnect, waits its ten pauses in
    // vain and sends the command anyway, and the one-time node is removed afterwards or before
    // without a banner.
    oneTime->set(State::disconnected);
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(helper->commands(), (std::vector<std::string>{"resetNetwork"}));
    EXPECT_EQ(kept->disconnectReasons(), (std::vector<std::string>{"Reset Network"}));
    EXPECT_EQ(pauses, (std::vector<std::int64_t>(10, 1))) << "kept never went down: ten pauses, then the reset";
    EXPECT_FALSE(manager->processingNetworkReset);
    EXPECT_EQ(node->deletions, 1);
    EXPECT_EQ(tree->searchForSubObjectByName("once", true), nullptr);

    pauses.clear();
    // The reset's own disconnect request set the manual mark, which would suppress the reconnect
    // expected below.
    kept->manuallyDisconnected = false;
    kept->set(State::disconnected);
    EXPECT_EQ(folderNamedLikeIt->deletions, 0) << "not a one-time connection";
    EXPECT_EQ(dispatchClock->pendingCount(), 1u) << "the reconnect was scheduled, the one-time one was not";
    // One reset for each of the two drops.
    EXPECT_EQ(helper->commands().size(), 2u);
}

TEST_F(StateReactionTest, NoReconnectWhileAResetRunsOrWhileQuittingAndNoResetWithTheSettingOff)
{
    auto connection = add("c");
    // Variant 0 has a reset running, variant 1 a quit, and variant 2 neither. The last proves that
    // the same drop does schedule a reconnect; it must come last because its timer stays on the
    // clock.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        manager->processingNetworkReset = variant == 0;
        manager->appTerminating = variant == 1;
        connection->set(State::connected);
        connection->set(State::disconnected);
        EXPECT_EQ(dispatchClock->pendingCount(), variant == 2 ? 1u : 0u);
    }
    EXPECT_TRUE(helper->commands().empty()) << "ResetNetOnDisconnect is off";
    EXPECT_TRUE(connection->disconnectReasons().empty());
}

TEST_F(StateReactionTest, TwoConnectionsDroppingTogetherResetTheNetworkOnce)
{
    user.settings->resetNetOnDisconnect.setWrappedValue(true);
    auto first = add("first");
    auto second = add("second");
    first->set(State::connected);
    second->set(State::connected);
    bool secondSawReset = false;
    onPause = [&] {
        // The second drop arrives while the first one's reset waits.
        std::thread other([&] {
            second->set(State::disconnected);
            secondSawReset = true;
        });
        // Joining inside the pause makes the first callback wait for the second. If the first held
        // a lock or a queue through its wait that the second needs, the test would hang here.
        other.join();
    };
    first->set(State::disconnected);
    EXPECT_TRUE(secondSawReset);
    // The second connection is down after one pause, so the wait ends early, and its own drop
    // finds a reset running and starts none.
    EXPECT_EQ(pauses, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(helper->commands(), (std::vector<std::string>{"resetNetwork"}));
    EXPECT_EQ(second->disconnectReasons(), (std::vector<std::string>{"Reset Network"}));
    EXPECT_EQ(dispatchClock->pendingCount(), 1u) << "only the first, once its reset ended; none during it";
}

TEST_F(StateReactionTest, ConcurrentCallbacksLeaveTheFreshCount)
{
    std::vector<std::shared_ptr<DrivenConnection>> connections;
    for (int i = 0; i < 8; ++i) connections.push_back(add("c" + std::to_string(i)));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 25; ++round) {
                connections[i]->set(State::connecting);
                connections[i]->set(State::connected);
                // In the last round the odd connections skip the disconnect, so four of the eight
                // stay connected.
                if (round < 24 || i % 2 == 0) connections[i]->set(State::disconnected);
            }
        });
    for (auto& thread : threads) thread.join();
    std::int64_t fresh = 0;
    // Counts again from the connections themselves. The stored number must match it; a callback
    // that wrote an older count after a newer one would leave a difference.
    manager->connectionsQueue->sync([&] { manager->countNotDisconnected(fresh); });
    EXPECT_EQ(fresh, 4);
    EXPECT_EQ(manager->activeConnections, fresh);
    drain();
}

TEST_F(StateReactionTest, QuitWaitsForTheLastConnectionAndIsAnsweredOnceOnTheMainThread)
{
    auto first = add("first");
    auto second = add("second");
    // With nothing connected the quit needs no wait, and the terminating flag stays clear.
    EXPECT_EQ(manager->applicationShouldTerminate(), VPNConnectionManager::TerminateReply::now);
    EXPECT_FALSE(manager->appTerminating);

    first->set(State::connected);
    second->set(State::connected);
    // Demo mode answers at once even with connections up, and does not ask them to disconnect.
    app.context()->demoMode = true;
    EXPECT_EQ(manager->applicationShouldTerminate(), VPNConnectionManager::TerminateReply::now);
    app.context()->demoMode = false;
    EXPECT_TRUE(first->disconnectReasons().empty());

    // The quit is put off: the menu item is disabled and each connection asked once to disconnect.
    // The answer follows when the count reaches 0.
    EXPECT_EQ(manager->applicationShouldTerminate(), VPNConnectionManager::TerminateReply::later);
    EXPECT_EQ(quitEnabled, false);
    for (const auto& c : {first, second})
        EXPECT_EQ(c->disconnectReasons(), (std::vector<std::string>{"Application Terminating"}));
    // The drops come from the connections' own threads.
    std::thread([&] { first->set(State::disconnected); }).join();
    // One connection is still up, so no answer may have been given.
    EXPECT_TRUE(terminateReplies.empty());
    std::thread secondDrop([&] { second->set(State::disconnected); });
    // The answer is delivered on the main thread, so its run loop has to turn while the other
    // thread drops the connection. Five seconds is the limit before the check fails.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !terminateReplies.empty(); }, 5s));
    secondDrop.join();
    // Later changes while the quit goes on find the count at 0 as well.
    first->set(State::disconnecting);
    first->set(State::disconnected);
    drain();
    // One entry, although the count was found at 0 more than once; a second answer to the same
    // quit would be wrong.
    EXPECT_EQ(terminateReplies, (std::vector<bool>{true}));
    EXPECT_EQ(dispatchClock->pendingCount(), 0u) << "no reconnect while quitting";
}

} // namespace
} // namespace connectiontest
