#include "platform/launch/SystemSleepMonitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform {

struct SystemSleepMonitor::State {
    Handler willSleep;
    Handler didWake;
    GDBusConnection* bus = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    guint subscription = 0;
    int inhibitor = -1;  // only touched on the monitor's thread
    std::thread thread;

    // A delay lock: logind holds the sleep until it is closed or the delay limit passes.
    void takeInhibitor()
    {
        if (inhibitor >= 0) return;
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
            g_variant_new("(ssss)", "sleep", "Tamberlyn", "Ending VPN connections before sleep", "delay"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
        if (reply != nullptr) {
            gint32 index = -1;
            g_variant_get(reply, "(h)", &index);
            if (fds != nullptr) inhibitor = g_unix_fd_list_get(fds, index, nullptr);
            g_variant_unref(reply);
        }
        if (fds != nullptr) g_object_unref(fds);
        if (error != nullptr) g_error_free(error);
    }

    void releaseInhibitor()
    {
        if (inhibitor >= 0) ::close(inhibitor);
        inhibitor = -1;
    }

    static void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer user)
    {
        auto* self = static_cast<State*>(user);
        gboolean goingToSleep = FALSE;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        g_variant_get(parameters, "(b)", &goingToSleep);
        if (goingToSleep) {
            if (self->willSleep) self->willSleep();
            self->releaseInhibitor();
        } else {
            self->takeInhibitor();
            if (self->didWake) self->didWake();
        }
    }
};

std::shared_ptr<SystemSleepMonitor> SystemSleepMonitor::create(Handler willSleep, Handler didWake)
{
    GError* error = nullptr;
    // A private connection: the shared one would deliver our signals into someone else's context.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        if (error) g_error_free(error);
        return nullptr;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        if (error) g_error_free(error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    auto state = std::make_shared<State>();
    state->willSleep = std::move(willSleep);
    state->didWake = std::move(didWake);
    state->bus = bus;
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);

    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    State* raw = state.get();
    state->thread = std::thread([raw, &m, &cv, &ready] {
        g_main_context_push_thread_default(raw->context);
        raw->subscription = g_dbus_connection_signal_subscribe(
            raw->bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::onPrepareForSleep, raw, nullptr);
        raw->takeInhibitor();
        {
            std::lock_guard lock(m);
            ready = true;
        }
        cv.notify_one();
        g_main_loop_run(raw->loop);
        g_dbus_connection_signal_unsubscribe(raw->bus, raw->subscription);
        raw->releaseInhibitor();
        // Let the unsubscription's clean-up run in this context before it goes.
        while (g_main_context_iteration(raw->context, FALSE)) {
        }
        g_main_context_pop_thread_default(raw->context);
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
    return std::shared_ptr<SystemSleepMonitor>(new SystemSleepMonitor(std::move(state)));
}

SystemSleepMonitor::~SystemSleepMonitor()
{
    // Through the context, so that a loop that has not started yet still sees it.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop, nullptr);
    g_source_attach(quit, state_->context);
    g_source_unref(quit);
    if (state_->thread.joinable()) state_->thread.join();
    g_dbus_connection_close_sync(state_->bus, nullptr, nullptr);
    g_object_unref(state_->bus);
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

} // namespace platform
