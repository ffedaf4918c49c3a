// The manager against stand-ins for the desktop's services on a private bus: python-dbusmock's
// logind announces sleep and wake, its notification daemon takes the banners and reports a click.
#include "tests/support/app/connections/StateReactionTestFixture.hpp"

#include "tests/support/NetnsHarness.hpp"

#include <gio/gio.h>

#include <csignal>

namespace connectiontest {
namespace {

using namespace std::chrono_literals;

// Tests the condition every 10 ms until it holds or the limit has passed. The call after the loop
// gives a condition that came true during the last sleep one more chance, and lets a limit of zero
// still test once. It only sleeps and runs no main loop, so what it waits for must come about on
// other threads or in other processes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// One private bus daemon that serves as both the system and the session bus, and the mocks on
// it; every process is ended by its pid when the object goes.
class PrivateDesktopBus {
public:
    // The order matters: the daemon must listen before anyone connects, and both addresses must be
    // in the environment before the mocks start, since their command lines name no bus. An early
    // return leaves bus_ null and ready_ false, so a test has to assert ready() before it calls
    // emit().
    PrivateDesktopBus()
    {
        address_ = "unix:path=" + (root.path() / "bus").string();
        daemon_ = netns::Process({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                                 (root.path() / "daemon.log").string());
        if (!eventually([&] { return fs::exists(root.path() / "bus"); })) return;
        root.setEnvironment("DBUS_SYSTEM_BUS_ADDRESS", address_);
        root.setEnvironment("DBUS_SESSION_BUS_ADDRESS", address_);
        logind_ = netns::Process({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                                 (root.path() / "logind.log").string());
        notifications_ = netns::Process({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
                                         "-l", callLog().string()},
                                        (root.path() / "notifications.log").string());
        // The test's own connection, opened by address and not shared with the code under test.
        // The message bus flag makes GIO say Hello to the daemon, without which the daemon would
        // refuse the later calls.
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // A started Python process owns its name only some time later, and a signal requested
        // before that would find no mock to send it. So both names must have an owner before the
        // bus counts as ready.
        ready_ = bus_ != nullptr && eventually([&] {
                     return hasOwner("org.freedesktop.login1") && hasOwner("org.freedesktop.Notifications");
                 });
    }
    // The clients go before the daemon they are connected to.
    ~PrivateDesktopBus()
    {
        if (bus_ != nullptr) g_object_unref(bus_);
        notifications_.stop();
        logind_.stop();
        daemon_.stop();
    }

    bool ready() const { return ready_; }
    fs::path callLog() const { return root.path() / "notify-calls.log"; }
    std::string logs() const
    {
        std::string out;
        for (const char* name : {"daemon.log", "logind.log", "notifications.log", "notify-calls.log"})
            out += std::string(name) + ":\n" + netns::readFile(root.path() / name) + "\n";
        return out;
    }
    // Has a mock send a signal of its own object.
    bool emit(const char* service, const char* path, const char* interface, const char* name, const char* signature,
              GVariant* arguments)
    {
        // EmitSignal takes the signal's arguments as an array of variants, so the tuple is taken
        // apart and each child is wrapped: (1, "default") becomes [<1>, <"default">], and the
        // signature "us" tells the mock how to put them back together.
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("av"));
        const gsize count = g_variant_n_children(arguments);
        for (gsize i = 0; i < count; ++i) g_variant_builder_add(&list, "v", g_variant_get_child_value(arguments, i));
        // The tuple comes floating from g_variant_new; sinking it and dropping that reference
        // releases it. The caller must therefore pass a fresh tuple and not use it afterwards, and
        // this has to follow the loop that reads its children.
        g_variant_unref(g_variant_ref_sink(arguments));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, service, path, "org.freedesktop.DBus.Mock", "EmitSignal",
                                                      g_variant_new("(sssav)", interface, name, signature, &list),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }
    // logind sends PrepareForSleep with true before the computer sleeps and with false once it is
    // awake again.
    bool announceSleep(bool sleeping)
    {
        return emit("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                    "PrepareForSleep", "b", g_variant_new("(b)", sleeping));
    }

    // Declared before the processes, so it is destroyed after them: the folder holds the bus
    // socket and the logs they write.
    shelltest::TemporaryRoot root;

private:
    // Asks the bus daemon itself. A failed call counts as no owner, so the polling in the
    // constructor simply asks again.
    bool hasOwner(const char* name)
    {
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                      nullptr);
        if (reply == nullptr) return false;
        // A gboolean has the size of an int, and g_variant_get writes all of it; a bool here would
        // be overrun.
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    std::string address_;
    netns::Process daemon_, logind_, notifications_;
    GDBusConnection* bus_ = nullptr;
    bool ready_ = false;
};

// Looks for the module in the same /usr/bin/python3 that runs the mocks, as another Python on the
// path might have different modules.
bool haveMocks()
{
    return ::system("command -v dbus-daemon >/dev/null 2>&1") == 0 &&
           ::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0;
}

class DesktopE2E : public StateReactionTest {
protected:
    void SetUp() override
    {
        // A write to a socket whose other end has gone then fails with an error and does not end
        // the test process.
        std::signal(SIGPIPE, SIG_IGN);
        // Real time: the wake delay and the banner's trigger run on the system clock.
        platform::Clock::setCurrent(nullptr);
    }
    // Like SetUp above, this replaces the base fixture's version without calling it.
    void TearDown() override {}
};

TEST_F(DesktopE2E, LogindSleepDisconnectsAndItsWakeReconnectsAfterTheDelay)
{
    if (!haveMocks()) GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    PrivateDesktopBus desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    user.settings->connectOnWakeDelay.setWrappedValue(1);

    auto made = reactionMakers();
    // Only the sleep observer is the standard one; the other makers stay those of the fixture. The
    // private bus has to be up by now, so that the observer finds its address in the environment.
    made.sleepObserver = VPNConnectionManager::Makers::standard().sleepObserver;
    manager = VPNConnectionManager::create(made);
    auto up = add("up");
    up->set(State::connected);
    onPause = [&] { up->set(State::disconnected); };
    manager->start();

    ASSERT_TRUE(desktop.announceSleep(true));
    ASSERT_TRUE(eventually([&] { return !up->disconnectReasons().empty(); })) << desktop.logs();
    EXPECT_EQ(up->disconnectReasons(), (std::vector<std::string>{"Computer Sleep"}));
    EXPECT_TRUE(eventually([&] { return up->stateWithReason().state == State::disconnected; }));
    EXPECT_TRUE(manager->processingSleep);

    // Taken before the signal is sent, so the time measured cannot come out shorter than the
    // manager's own one second of waiting.
    const auto woke = std::chrono::steady_clock::now();
    ASSERT_TRUE(desktop.announceSleep(false));
    EXPECT_TRUE(up->waitForAttempts(1)) << desktop.logs();
    EXPECT_GE(std::chrono::steady_clock::now() - woke, 1s) << "the wake waits ConnectOnWakeDelay";
    EXPECT_TRUE(eventually([&] { return !manager->processingSleep; }));
    // The manager belongs to the fixture and would outlive the local bus, so it is let go while
    // the bus still runs.
    manager.reset();
}

TEST_F(DesktopE2E, BannersReachTheNotificationServerAndAClickOnTheUpdateBannerChecksForUpdates)
{
    if (!haveMocks()) GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    PrivateDesktopBus desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    auto center = platform::UserNotificationCenter::makeSessionBus();
    ASSERT_NE(center, nullptr);
    platform::UserNotificationCenter::setCurrent(center);
    center->setDelegate(Notifications::shared());
    std::atomic<int> updateChecks{0};
    app.context()->checkForUpdates = [&] { ++updateChecks; };

    Notifications::shared()->notifyUpdateAvailable("2.1");
    // Waiting here until the mock has logged the update banner fixes the numbering: the update
    // banner is 1 and the connection banner that follows is 2.
    ASSERT_TRUE(eventually([&] {
        return netns::readFile(desktop.callLog()).find("A new update is available") != std::string::npos;
    })) << desktop.logs();
    auto connection = add("c", "#tamberlyn name Office\n");
    connection->set(State::connected);
    EXPECT_TRUE(eventually([&] {
        return netns::readFile(desktop.callLog()).find("Office Is Connected") != std::string::npos;
    })) << desktop.logs();

    // The mock numbers its notifications from 1: the update banner is the first.
    ASSERT_TRUE(desktop.emit("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "ActionInvoked", "us", g_variant_new("(us)", 2u, "default")));
    // The connection banner's click was sent first on purpose. The bus keeps one sender's signals
    // in order, so once this click has caused a check, the other has been delivered too.
    ASSERT_TRUE(desktop.emit("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "ActionInvoked", "us", g_variant_new("(us)", 1u, "default")));
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return updateChecks > 0; }, 10s)) << desktop.logs();
    // The condition never holds, so the loop runs for the full 200 ms and a surplus check would
    // still be counted.
    platform::RunLoop::main().runUntil([] { return false; }, 200ms);
    EXPECT_EQ(updateChecks, 1) << "the connection banner's click checks nothing";
    platform::UserNotificationCenter::setCurrent(nullptr);
}

} // namespace
} // namespace connectiontest
