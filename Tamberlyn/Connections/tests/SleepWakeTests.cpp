/*
 * Checks what happens to connections when the computer goes to sleep and wakes. Four connections
 * stand for the cases that matter: one up, one already going down, one waiting for reachability
 * and one idle. willSleepWithSender marks the first three with sleepFlag, asks the first two to
 * disconnect and waits in counted pauses, which the tests use through onPause to let connections
 * drop. didWakeFromSleepWithSender then waits on dispatchClock before it acts on the marks.
 */
#include "tests/support/app/connections/StateReactionTestFixture.hpp"

namespace connectiontest {
namespace {

using namespace std::chrono_literals;

class SleepWakeTest : public StateReactionTest {
protected:
    // The connections declared below already exist here, since member initialisers run before the
    // constructor body.
    SleepWakeTest() { prepare(); }
    // Up, going down and waiting for reachability; the marks and records of earlier runs dropped.
    void prepare()
    {
        for (const auto& c : {up, goingDown, waiting, idle}) {
            c->set(State::disconnected);
            c->sleepFlag = false;
            c->clearReasons();
        }
        // Cleared after the loop, because the drops in it run the state callback and could leave
        // pauses behind.
        pauses.clear();
        onPause = nullptr;
        manager->processingSleep = false;
        up->set(State::connected);
        goingDown->set(State::connected);
        goingDown->set(State::disconnecting);
        // This one stays disconnected. It has nothing to take down, but must still be marked so
        // that it is started after waking.
        waiting->reconnectOnChange = true;
    }
    std::shared_ptr<DrivenConnection> up = add("up");
    std::shared_ptr<DrivenConnection> goingDown = add("goingDown");
    std::shared_ptr<DrivenConnection> waiting = add("waiting");
    std::shared_ptr<DrivenConnection> idle = add("idle");
};

TEST_F(SleepWakeTest, SleepMarksAndDisconnectsWhatIsUpAndWaitsAtMostTenPauses)
{
    // The pauses are the requested lengths in order. In the second row the first pause drops
    // goingDown, and its network reset asks up to disconnect again and pauses too; that pause
    // drops up. The closing 2 appears just with the reset setting on.
    struct Case {
        const char* name;
        bool goesDown; // one connection goes down at each pause
        bool resetSetting;
        std::vector<std::int64_t> pauses;
        std::vector<std::string> upReasons;
    };
    const std::vector<Case> cases{
        {"never down", false, false, std::vector<std::int64_t>(10, 1), {"Computer Sleep"}},
        // The first drop resets the network, which takes the other one down again and waits for it.
        {"down one per pause, reset on", true, true, {1, 1, 2}, {"Computer Sleep", "Reset Network"}},
        {"down one per pause, reset off", true, false, {1, 1}, {"Computer Sleep"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        // Posts and tokens pile up over the rows, so they are compared with the values taken after
        // prepare, not with zero.
        const auto postsBefore = posts().size();
        const auto tokensBefore = up->pendingReconnects.tokens();
        user.settings->resetNetOnDisconnect.setWrappedValue(c.resetSetting);
        if (c.goesDown)
            onPause = [this] {
                if (goingDown->stateWithReason().state != State::disconnected) {
                    goingDown->set(State::disconnected);
                } else {
                    up->set(State::disconnected);
                }
            };
        manager->willSleepWithSender();
        EXPECT_TRUE(manager->processingSleep);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(up->disconnectReasons(), c.upReasons);
        // The request is recorded even though this connection was already disconnecting.
        EXPECT_EQ(goingDown->disconnectReasons(), (std::vector<std::string>{"Computer Sleep"}));
        EXPECT_TRUE(up->manuallyDisconnected);
        EXPECT_TRUE(up->sleepFlag && goingDown->sleepFlag && waiting->sleepFlag);
        // The wait for reachability is traded for the sleep mark, so a network change during sleep
        // does not start it.
        EXPECT_FALSE(waiting->reconnectOnChange);
        EXPECT_TRUE(waiting->disconnectReasons().empty());
        EXPECT_FALSE(idle->sleepFlag);
        drain();
        EXPECT_EQ(posts().size(), postsBefore) << "no banners while going to sleep";
        EXPECT_EQ(up->pendingReconnects.tokens(), tokensBefore) << "marked connections are not reconnected";
    }
}

TEST_F(SleepWakeTest, WakeStartsTheMarkedConnectionsAfterTheDelayAndClearsTheSleep)
{
    user.settings->connectOnWakeDelay.setWrappedValue(5);
    // Both drop at the first pause, so the sleep does not run through its ten pauses.
    onPause = [&] {
        up->set(State::disconnected);
        goingDown->set(State::disconnected);
    };
    manager->willSleepWithSender();
    manager->didWakeFromSleepWithSender();
    dispatchClock->advance(4s);
    // The sleep state outlasts the wake call and ends with the delay, here at second 5.
    EXPECT_TRUE(manager->processingSleep);
    EXPECT_EQ(up->attempts, 0);
    dispatchClock->advance(1s);
    EXPECT_FALSE(manager->processingSleep);
    for (const auto& c : {up, goingDown, waiting}) {
        EXPECT_TRUE(c->waitForAttempts(1)) << c->uid;
        EXPECT_FALSE(c->sleepFlag);
        const auto lines = logMessages(*c);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Reconnecting connection as it was active at sleep"),
                  lines.end());
    }
    EXPECT_EQ(idle->attempts, 0);
}

TEST_F(SleepWakeTest, WakeWithReconnectOnWakeClearOnlyDropsTheMarks)
{
    user.settings->reconnectOnWake.setWrappedValue(false);
    onPause = [&] {
        up->set(State::disconnected);
        goingDown->set(State::disconnected);
    };
    manager->willSleepWithSender();
    manager->didWakeFromSleepWithSender();
    dispatchClock->advance(4s);
    // The sleep state must clear here too, as a flag left set would hold back later reconnects.
    EXPECT_FALSE(manager->processingSleep);
    for (const auto& c : {up, goingDown, waiting}) {
        EXPECT_FALSE(c->sleepFlag);
        EXPECT_EQ(c->attempts, 0);
    }
}

TEST(WakeDelay, OutOfRangeValuesWaitFourSeconds)
{
    // Values from 1 to 60 are taken as they are; 0 and 61 fall back to 4. The largest unsigned
    // value would turn negative as a signed count, so the range has to be checked before the
    // conversion.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> cases{
        {0, 4}, {1, 1}, {4, 4}, {60, 60}, {61, 4}, {UINT64_MAX, 4}};
    for (const auto& [setting, seconds] : cases)
        EXPECT_EQ(VPNConnectionManager::wakeDelay(setting).count(), seconds) << setting;
}

} // namespace
} // namespace connectiontest
