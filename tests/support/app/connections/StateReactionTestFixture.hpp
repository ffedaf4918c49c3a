// A manager whose state reactions are watched: a fake helper as the delegate's channel, a
// scripted defaults tool, a notification recorder, recorded icon, row, details and quit calls,
// and connections the test drives state by state (their disconnect only records its reason).
#pragma once

#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include "Tamberlyn/Shell/Notifications.hpp"
#include "tests/support/app/FakeHelper.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/notifications/UserNotificationCenter.hpp"

#include <deque>

namespace connectiontest {

// Lets a test push connections through states by hand and read what the manager did in response.
// The fixture builds a second manager whose makers note icon, details, DNS and pause calls, and an
// application context whose services script the defaults tool and the alerts. A test usually adds
// a connection, sets its state, drains the main queue and then checks the vectors, the fake
// helper's commands or the recorded notifications. The disconnect here leaves the state alone, so
// the test has to set the following state itself.
class DrivenConnection : public AttemptConnection {
public:
    using AttemptConnection::AttemptConnection;
    void disconnect(bool manual, std::optional<std::string> reason) override
    {
        std::lock_guard lock(mutex_);
        manuallyDisconnected = manual;
        // A missing reason is stored as an empty string, so every call leaves one entry and the
        // two cases look alike.
        reasons_.push_back(reason.value_or(""));
    }
    std::vector<std::string> disconnectReasons() const
    {
        std::lock_guard lock(mutex_);
        return reasons_;
    }
    void clearReasons()
    {
        std::lock_guard lock(mutex_);
        reasons_.clear();
    }
    // Uses the connection's real state change, so the delegate is told as for a genuine one, with
    // no reason attached.
    void set(State state) { setStateWithReason({state, std::nullopt}); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> reasons_;
};

class StateReactionTest : public ManagerTest {
protected:
    StateReactionTest()
    {
        // The base fixture already made a manager with the plain makers. This one replaces it so
        // that the reaction hooks are in place.
        manager = VPNConnectionManager::create(reactionMakers());
        app.context()->tamberlynIPC = helper;
        app.context()->activeConnectionsMenuItemUpdate = [this](std::int64_t count) { rowCounts.push_back(count); };
        app.context()->setQuitMenuItemEnabled = [this](bool enabled) { quitEnabled = enabled; };
        app.context()->replyToApplicationShouldTerminate = [this](bool terminate) {
            // Checked inside the callback, since the thread can no longer be told once the answer
            // is in the vector.
            EXPECT_TRUE(platform::DispatchQueue::isMainThread());
            terminateReplies.push_back(terminate);
        };
        // The fake gives nothing for a command without an entry, so the commands that should
        // succeed are listed here. A test can call answer() again to replace one.
        helper->answer("addBlockIPv6Routes", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("removeBlockIPv6Routes", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("resetNetwork", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("killTimeMachine", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("startTimeMachine", FakeHelper::reply(FakeHelper::ok()));
        platform::UserNotificationCenter::setCurrent(notifications);
        notifications->setDelegate(Notifications::shared());
    }
    // The main-queue work this test queued refers to it: it runs before the members go.
    ~StateReactionTest() override
    {
        drain();
        platform::UserNotificationCenter::setCurrent(nullptr);
    }

    VPNConnectionManager::Makers reactionMakers()
    {
        auto made = makers();
        made.updateMenuIcon = [this](std::int64_t connected, std::int64_t connecting) {
            icons.emplace_back(connected, connecting);
        };
        made.updateDetails = [this](const std::shared_ptr<VPNGUIConnection>& connection) {
            detailsUpdates.push_back(connection->uid);
        };
        made.dnsConnectionConnected = [this](const std::shared_ptr<VPNGUIConnection>& connection) {
            std::lock_guard lock(mutex);
            dnsCalls.push_back("connected " + connection->uid);
        };
        made.dnsConnectionDisconnected = [this](const std::shared_ptr<VPNGUIConnection>& connection) {
            std::lock_guard lock(mutex);
            dnsCalls.push_back("disconnected " + connection->uid);
        };
        made.pause = [this](std::chrono::seconds seconds) {
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex);
                pauses.push_back(seconds.count());
                // Copied under the lock and called after it is released, so the hook may lock the
                // mutex itself or change what the test recorded. The pause itself takes no time.
                hook = onPause;
            }
            if (hook) hook();
        };
        return made;
    }

    // The app delegate's services with a defaults tool that prints the queued outputs in turn.
    Services reactionServices()
    {
        Services services = wallClock.services();
        services.runProcess = [this](const fs::path& url, const std::optional<std::vector<std::string>>& arguments,
                                     auto&&...) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            // Only the path and the first argument are kept, so expected entries have the form
            // "path argument", or just the path when there are no arguments.
            toolRuns.push_back(url.string() + (arguments && !arguments->empty() ? " " + arguments->front() : ""));
            // Each run uses up one output, whichever program was named. With "1" and "0" queued,
            // the first run prints "1", the second "0", and a third gives nothing, like a tool
            // that failed.
            if (defaultsOutputs.empty()) return std::nullopt;
            auto out = defaultsOutputs.front();
            defaultsOutputs.pop_front();
            return out;
        };
        services.showAlert = [this](const std::string& title, auto&&...) -> int {
            alerts.push_back(title);
            return 1; // the second button
        };
        return services;
    }

    std::shared_ptr<DrivenConnection> add(const std::string& uid, const std::string& text = "")
    {
        auto configuration = corvantis::OpenVPNConfiguration::fromString(text, std::nullopt);
        auto connection = VPNGUIConnection::make<DrivenConnection>(uid, configuration, manager);
        // Inserted synchronously on connectionsQueue, so the manager knows the connection when
        // this returns. No library entry is written for it.
        manager->connectionsQueue->sync([&] { manager->insertConnection(connection); });
        return connection;
    }
    // Runs the main queue until what was queued on it so far has run.
    // Twice, for the work that the first round queues (the icon after the view refresh).
    static void drain()
    {
        for (int round = 0; round < 2; ++round) {
            // Shared with the queued block because that block may still run after a timeout has
            // ended this function.
            auto done = std::make_shared<std::atomic<bool>>(false);
            platform::DispatchQueue::main()->async([done] { *done = true; });
            // The marker runs behind the work queued before it. If job A queues job B, the first
            // round covers A and the second B; work that B queues may need another drain.
            EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return done->load(); }, std::chrono::seconds(5)));
        }
    }
    std::vector<platform::NotificationContent> posts() const
    {
        std::vector<platform::NotificationContent> out;
        for (const auto& request : notifications->delivered()) out.push_back(request.content);
        return out;
    }

    std::mutex mutex;
    std::shared_ptr<FakeHelper> helper = FakeHelper::make();
    std::shared_ptr<platform::UserNotificationCenter> notifications = platform::UserNotificationCenter::makeRecorder();
    ScopedApplicationContext reactionApp{std::make_shared<ApplicationContext>(reactionServices())};
    // Hides the base fixture's context of the same name, so that tests using app reach the one
    // with the reaction services. The base context stays alive beneath it and ends later.
    const ScopedApplicationContext& app = reactionApp;
    std::deque<std::string> defaultsOutputs;
    std::vector<std::string> toolRuns, alerts, detailsUpdates, dnsCalls;
    std::vector<std::pair<std::int64_t, std::int64_t>> icons;
    std::vector<std::int64_t> rowCounts;
    std::vector<std::int64_t> pauses;
    // Runs inside each pause, on the pausing thread, so a test can change things in the middle of
    // a wait. Left empty, the pause returns at once.
    std::function<void()> onPause;
    // Empty until the first call, which tells an item that was never touched from one that was
    // disabled.
    std::optional<bool> quitEnabled;
    std::vector<bool> terminateReplies;
};

} // namespace connectiontest
