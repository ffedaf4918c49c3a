#include "platform/launch/SystemSleepMonitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using platform::SystemSleepMonitor;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// A private bus with a stand-in for logind: it hands out delay locks (the read end of a pipe
// stays here, so the test sees when the monitor lets go) and announces sleep and wake.
class FakeLogind {
public:
    FakeLogind()
    {
        char pattern[] = "/tmp/sleep-bus.XXXXXX";
        folder_ = ::mkdtemp(pattern);
        address_ = "unix:path=" + (folder_ / "bus").string();
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                     ("--address=" + address_).c_str(), nullptr);
            ::_exit(127);
        }
        eventually([&] { return std::filesystem::exists(folder_ / "bus"); });
        context_ = g_main_context_new();
        thread_ = std::thread([this] { serve(); });
        eventually([&] { return ready_.load(); });
    }
    ~FakeLogind()
    {
        if (loop_) {
            GSource* quit = g_idle_source_new();
            g_source_set_callback(quit, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_, nullptr);
            g_source_attach(quit, context_);
            g_source_unref(quit);
        }
        if (thread_.joinable()) thread_.join();
        g_main_context_unref(context_);
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, nullptr, 0);
        for (int fd : heldLocks_) ::close(fd);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    const std::string& address() const { return address_; }
    int locksGiven() const { return locksGiven_.load(); }
    // True while the monitor still holds lock number `index`.
    bool lockHeld(std::size_t index)
    {
        std::lock_guard lock(mutex_);
        if (index >= heldLocks_.size()) return false;
        struct pollfd p {heldLocks_[index], POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    void announce(bool sleeping)
    {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer user)
    {
        auto* self = static_cast<FakeLogind*>(user);
        if (std::string(method) != "Inhibit") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
            return;
        }
        int pipes[2];
        if (::pipe2(pipes, O_CLOEXEC) != 0) return;
        {
            std::lock_guard lock(self->mutex_);
            self->heldLocks_.push_back(pipes[0]);
        }
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&pipes[1], 1);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
        self->locksGiven_++;
    }

    void serve()
    {
        g_main_context_push_thread_default(context_);
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        static const char* xml =
            "<node><interface name='org.freedesktop.login1.Manager'>"
            "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
            "<signal name='PrepareForSleep'><arg type='b'/></signal></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable table{&FakeLogind::onCall, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", info->interfaces[0], &table, this, nullptr,
                                          nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        loop_ = g_main_loop_new(context_, FALSE);
        ready_ = true;
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        g_dbus_node_info_unref(info);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_main_context_pop_thread_default(context_);
    }

    std::filesystem::path folder_;
    std::string address_;
    pid_t daemon_ = -1;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<int> locksGiven_{0};
    std::mutex mutex_;
    std::vector<int> heldLocks_;
};

} // namespace

TEST(SystemSleepMonitor, NoSystemBusMeansNoNotice)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tamberlyn-test-bus", 1);
    EXPECT_EQ(SystemSleepMonitor::create([] {}), nullptr);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(SystemSleepMonitor, SleepWaitsForTheHandlerAndWakeTakesANewLock)
{
    if (::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dbus-daemon";
    FakeLogind logind;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    std::atomic<bool> inHandler{false}, lockHeldInHandler{false};
    std::atomic<int> sleeps{0}, wakes{0};
    auto monitor = SystemSleepMonitor::create(
        [&] {
            inHandler = true;
            std::this_thread::sleep_for(100ms);
            lockHeldInHandler = logind.lockHeld(0);
            sleeps++;
            inHandler = false;
        },
        [&] { wakes++; });
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(eventually([&] { return logind.locksGiven() == 1; }));
    EXPECT_TRUE(logind.lockHeld(0));

    logind.announce(true);
    ASSERT_TRUE(eventually([&] { return sleeps.load() == 1; }));
    EXPECT_TRUE(lockHeldInHandler) << "the sleep waits while the handler runs";
    EXPECT_TRUE(eventually([&] { return !logind.lockHeld(0); })) << "and goes ahead once it has returned";

    logind.announce(false);
    ASSERT_TRUE(eventually([&] { return wakes.load() == 1 && logind.locksGiven() == 2; }));
    EXPECT_TRUE(logind.lockHeld(1));
    monitor.reset();
    EXPECT_TRUE(eventually([&] { return !logind.lockHeld(1); })) << "an ended monitor holds no lock";
}
