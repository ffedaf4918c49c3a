// The manager's handling of a network change over connections whose reachability the test
// scripts: the two passes two seconds apart, the reconnect of waiting connections, and the
// guards (sleep, quitting, a second change while one is handled).
#include "tests/support/app/connections/ConnectionTestFixture.hpp"
#include "FakeNetworkChangeManager.hpp"

#include <atomic>
#include <deque>

namespace connectiontest {
namespace {

// Answers isReachable() from a script, the last answer repeated; notes the start of an attempt.
class ScriptedConnection : public HookRecordingConnection {
public:
    using HookRecordingConnection::HookRecordingConnection;

    // Each call uses up one answer until a single one is left, which then repeats: {false, true}
    // gives false, true, true. Without a script the server counts as reachable. The lock is needed
    // because the manager may ask from another thread.
    bool isReachable() override
    {
        std::lock_guard lock(scriptMutex_);
        ++reachabilityTests;
        if (answers_.size() > 1) {
            bool answer = answers_.front();
            answers_.pop_front();
            return answer;
        }
        return answers_.empty() ? true : answers_.front();
    }
    // Replaces the real attempt, so a restarted connection launches nothing.
    void connectionProcessing() override { started = true; }
    void script(std::deque<bool> answers)
    {
        std::lock_guard lock(scriptMutex_);
        answers_ = std::move(answers);
    }

    std::atomic<int> reachabilityTests{0};
    std::atomic<bool> started{false};

private:
    std::mutex scriptMutex_;
    std::deque<bool> answers_;
};

class NetworkChangeTest : public ConnectionTest {
protected:
    void SetUp() override
    {
        ConnectionTest::SetUp();
        // Code that asks for the shared manager gets this one; TearDown clears it again once the
        // queue is idle.
        NetworkChangeManager::setShared(manager);
    }
    void TearDown() override
    {
        // Nothing of a handling may outlive the fixture.
        manager->networkChangeQueue.queue()->sync([] {});
        NetworkChangeManager::setShared({});
        ConnectionTest::TearDown();
    }

    // Adds a connection to the manager in the given state. It passes through connecting on the way
    // to connected or authenticating, while a disconnected one stays as made. The script is set
    // before the manager can see the connection.
    std::shared_ptr<ScriptedConnection> connection(State state, std::deque<bool> answers)
    {
        auto made = makeConnection<ScriptedConnection>();
        if (state != State::disconnected) made->setStateWithReason({State::connecting, std::nullopt});
        if (state == State::connected || state == State::authenticating) made->setStateWithReason({state, std::nullopt});
        made->script(std::move(answers));
        // The list of connections is guarded by the manager's mutex, which is held until the
        // return.
        std::lock_guard lock(manager->mutex);
        manager->connections.push_back(made);
        return made;
    }
    // Matches a whole line, not a part of one.
    static bool logged(const VPNGUIConnection& connection, const std::string& line)
    {
        auto lines = messages(connection);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::shared_ptr<FakeNetworkChangeManager> manager = std::make_shared<FakeNetworkChangeManager>();
};

TEST_F(NetworkChangeTest, UnreachableServersAreDroppedAndWaitingConnectionsRestarted)
{
    // The first answer is for the pass at once and the second for the pass after the wait: {false,
    // false} is dropped, {false, true} has recovered in time.
    auto lost = connection(State::connected, {false, false});
    auto recovered = connection(State::connected, {false, true});
    auto attempting = connection(State::authenticating, {false, false});
    auto fine = connection(State::connected, {true});
    auto waiting = connection(State::disconnected, {true});
    waiting->reconnectOnChange = true;
    auto stillAway = connection(State::disconnected, {false});
    stillAway->reconnectOnChange = true;
    auto removed = connection(State::disconnected, {true});
    removed->reconnectOnChange = true;
    manager->removed.insert(removed);
    auto idle = connection(State::disconnected, {true});

    const auto start = std::chrono::steady_clock::now();
    // Called directly, the handling blocks until both passes are done, so the results can be
    // checked straight afterwards.
    manager->handleNetworkChange();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    for (const auto& gone : {lost, attempting}) {
        EXPECT_EQ(gone->stateWithReason(), (VPNGUIConnection::StateWithReason{State::disconnecting, "Network Change"}));
        // The drop must not look like the user's own choice.
        EXPECT_FALSE(gone->manuallyDisconnected);
        EXPECT_TRUE(logged(*gone, "Disconnecting connection as it is no longer reachable"));
    }
    EXPECT_EQ(recovered->stateWithReason().state, State::connected);
    EXPECT_TRUE(logged(*recovered, "Connection reachability restored"));
    EXPECT_FALSE(logged(*recovered, "Disconnecting connection as it is no longer reachable"));
    EXPECT_EQ(fine->stateWithReason().state, State::connected);
    EXPECT_EQ(fine->reachabilityTests, 1) << "reachable at once: tested once";
    EXPECT_FALSE(logged(*fine, "Connection reachability restored"));

    EXPECT_TRUE(logged(*waiting, "Reconnecting connection as it is now reachable"));
    EXPECT_FALSE(waiting->reconnectOnChange);
    // The start is queued, so an empty block is run after it before hasStarted is read.
    waiting->connectQueue->sync([] {});
    EXPECT_TRUE(waiting->hasStarted);

    // It keeps waiting, so a later network change can still restart it.
    EXPECT_TRUE(stillAway->reconnectOnChange);
    EXPECT_FALSE(stillAway->hasStarted);
    EXPECT_FALSE(logged(*stillAway, "Reconnecting connection as it is now reachable"));

    // The flag is cleared even though no attempt follows.
    EXPECT_FALSE(removed->reconnectOnChange);
    EXPECT_FALSE(removed->hasStarted) << "no longer in the library";

    EXPECT_EQ(idle->reachabilityTests, 0) << "disconnected without waiting: never tested";
    EXPECT_FALSE(idle->hasStarted);
}

TEST_F(NetworkChangeTest, AConnectionThatDisconnectedDuringTheWaitIsLeftAlone)
{
    auto dropped = connection(State::connected, {false, false});
    std::thread meanwhile([&] {
        // Half a second falls after the first pass and well before the second, two seconds in.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        dropped->setStateWithReason({State::disconnecting, std::nullopt});
        dropped->setStateWithReason({State::disconnected, std::nullopt});
    });
    manager->handleNetworkChange();
    meanwhile.join();
    // Only the first pass tested it; by the second it was disconnected and was passed over.
    EXPECT_EQ(dropped->reachabilityTests, 1);
    EXPECT_FALSE(logged(*dropped, "Disconnecting connection as it is no longer reachable"));
}

TEST_F(NetworkChangeTest, NothingHappensDuringSleepOrQuitting)
{
    auto lost = connection(State::connected, {false});
    // Each flag is tried alone and reset before the next, so either must be enough to stop the
    // handling.
    for (auto* flag : {&manager->processingSleep, &manager->appTerminating}) {
        *flag = true;
        const auto start = std::chrono::steady_clock::now();
        manager->handleNetworkChange();
        // Returning within a second shows that the two-second wait was never entered.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(lost->reachabilityTests, 0);
        *flag = false;
    }

    // Sleep beginning during the wait stops the handling before the second pass.
    std::thread meanwhile([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        manager->processingSleep = true;
    });
    manager->handleNetworkChange();
    meanwhile.join();
    EXPECT_EQ(lost->reachabilityTests, 1);
    // The server was unreachable in the first pass, but without a second pass the connection is
    // not dropped.
    EXPECT_EQ(lost->stateWithReason().state, State::connected);
}

TEST_F(NetworkChangeTest, AChangeWhileOneIsHandledIsDropped)
{
    auto fine = connection(State::connected, {true});
    // Two changes in a row, and a third 300 milliseconds later while the first handling is still
    // waiting.
    manager->networkChanged();
    manager->networkChanged();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    manager->networkChanged();
    // Returns only when the work queued before it has finished.
    manager->networkChangeQueue.queue()->sync([] {});
    EXPECT_EQ(fine->reachabilityTests, 1) << "one handling";
    EXPECT_EQ(manager->flagReads, 2) << "the flags are read twice per handling";

    // Once it is done, the next change is handled again.
    manager->networkChanged();
    manager->networkChangeQueue.queue()->sync([] {});
    // One test per handling, since a server reachable at once is not tested again.
    EXPECT_EQ(fine->reachabilityTests, 2);
}

} // namespace
} // namespace connectiontest
