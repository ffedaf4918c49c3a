// What the manager hands the views that follow connections: the details window's traffic and
// log hooks (called off the connection's own queues, so that they may read the connection),
// the status window's state hooks, and the current connection the details window opens on.
#include "tests/support/app/connections/StateReactionTestFixture.hpp"

namespace connectiontest {
namespace {

// Replaces the manager's view hooks with ones that note each call as a line of text, so that a
// test can compare calls and their order in a single list.
class ViewHookTest : public ManagerTest {
protected:
    ViewHookTest()
    {
        // The hooks must be in place before the manager is created from them at the end.
        auto made = makers();
        made.updateTraffic = [this](std::uint64_t in, std::uint64_t out, const std::shared_ptr<VPNGUIConnection>& c) {
            // Reads the connection back through its traffic queue: not called from inside it.
            const auto rate = c->currentTrafficRateIn().value_or(99);
            // Locked only after the connection has been read, so the mutex is not held while
            // waiting on the connection's queue.
            std::lock_guard lock(mutex);
            calls.push_back("traffic " + c->uid + " " + std::to_string(in) + "/" + std::to_string(out) + " rate " +
                            std::to_string(rate));
        };
        made.updateLog = [this](const std::shared_ptr<VPNGUIConnection>& c) {
            // Likewise the log, through its log queue.
            const std::string text = c->logContents();
            std::lock_guard lock(mutex);
            // Keeps what follows the first ": " in the log and so drops the prefix of the entry.
            // Without a ": ", as in an empty log, the whole text is used, giving "[]".
            calls.push_back("log " + c->uid + " [" + text.substr(text.find(": ") == std::string::npos ? 0 : text.find(": ") + 2) + "]");
        };
        made.statusWindowStateChanged = [this](const std::shared_ptr<VPNGUIConnection>& c, State state) {
            // The status window hooks have to arrive on the main thread, unlike the details hooks,
            // for which this is not checked.
            EXPECT_TRUE(platform::DispatchQueue::isMainThread());
            std::lock_guard lock(mutex);
            calls.push_back("window " + c->uid + " " + VPNGUIConnection::rawValue(state));
        };
        made.statusWindowUpdate = [this](const std::shared_ptr<VPNGUIConnection>& c, const std::string& state) {
            EXPECT_TRUE(platform::DispatchQueue::isMainThread());
            std::lock_guard lock(mutex);
            calls.push_back("update " + c->uid + " " + state);
        };
        manager = VPNConnectionManager::create(made);
    }
    // Blocks still waiting on the main loop may call hooks that use this object, so they run while
    // its members exist.
    ~ViewHookTest() override { drain(); }
    static void drain()
    {
        // Repeats until a pass finds nothing to do, which also covers work queued by earlier work.
        while (platform::RunLoop::main().runOnce()) {}
    }

    std::shared_ptr<DrivenConnection> add(const std::string& uid)
    {
        auto configuration = corvantis::OpenVPNConfiguration::fromString("", std::nullopt);
        auto connection = VPNGUIConnection::make<DrivenConnection>(uid, configuration, manager);
        // The connection list is changed and read on connectionsQueue.
        manager->connectionsQueue->sync([&] { manager->insertConnection(connection); });
        return connection;
    }
    std::vector<std::string> taken()
    {
        // Drained before locking, because the hooks take the same mutex and would otherwise block
        // forever.
        drain();
        std::lock_guard lock(mutex);
        // Hands over the calls and leaves the list empty for the next check.
        return std::exchange(calls, {});
    }
    std::shared_ptr<VPNGUIConnection> current()
    {
        return manager->connectionsQueue->syncResult([&] { return manager->currentConnection(); });
    }

    std::mutex mutex;
    std::vector<std::string> calls;
};

TEST_F(ViewHookTest, TrafficAndLogReachTheDetailsHooksOutsideTheConnectionsQueues)
{
    auto office = add("office");
    office->trackTrafficRates();
    office->addLogEntry(VPNGUIConnection::LogLevel::info, "hello");
    office->clearLog();
    // A rate of 0 and not the fallback 99 shows that the hook could read the connection back.
    // Clearing the log calls the log hook too.
    EXPECT_EQ(taken(), (std::vector<std::string>{"traffic office 0/0 rate 0", "log office [hello]", "log office []"}));
}

TEST_F(ViewHookTest, StatusWindowHearsEveryStateOnMainAndTheReportedOpenVPNStatesLater)
{
    auto office = add("office");
    for (State state : {State::connecting, State::authenticating, State::connected, State::disconnecting})
        office->set(state);
    // Reported after four state changes, and its line comes after all of theirs.
    manager->managementStateReported("AUTH", office);
    auto calls = taken();
    // State changes log their lines too.
    std::erase_if(calls, [](const std::string& call) { return call.starts_with("log "); });
    EXPECT_EQ(calls, (std::vector<std::string>{"window office Connecting", "window office Authenticating",
                                                 "window office Connected", "window office Disconnecting",
                                                 "update office AUTH"}));
}

TEST_F(ViewHookTest, CurrentConnectionIsTheFirstActiveElseTheLastActiveElseNone)
{
    auto first = add("first");
    auto second = add("second");
    EXPECT_EQ(current(), nullptr);
    second->set(State::connecting);
    EXPECT_EQ(current(), second);
    second->set(State::disconnected);
    EXPECT_EQ(current(), second) << "the last active one";
    // Both are active from here on. The first in the list wins, although second became active
    // later.
    first->set(State::connected);
    second->set(State::connecting);
    EXPECT_EQ(current(), first) << "the first active one in the list";
    first->set(State::disconnected);
    EXPECT_EQ(current(), second);
    second->set(State::disconnected);
    EXPECT_EQ(current(), second);
    // A removed connection is no longer current.
    manager->connectionsQueue->sync([&] { manager->removeConnection("second"); });
    // The remembered connection is forgotten on removal, and first, though still in the list, does
    // not take its place.
    EXPECT_EQ(current(), nullptr);
    // Runs what is left on the main loop and discards the recorded calls.
    taken();
}

} // namespace
} // namespace connectiontest
