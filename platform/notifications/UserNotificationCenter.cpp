#include "platform/notifications/UserNotificationCenter.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <map>

namespace platform {

namespace {

std::mutex& currentMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<UserNotificationCenter>& currentCenter()
{
    static std::shared_ptr<UserNotificationCenter> center;
    return center;
}

std::optional<std::pair<std::uint32_t, std::string>> readActionInvoked(GVariant* parameters)
{
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return std::nullopt;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    return std::make_pair(std::uint32_t{id}, std::string(action != nullptr ? action : ""));
}

class RecordingCenter final : public UserNotificationCenter {
public:
    static constexpr std::size_t kept = 1000;

    void add(NotificationRequest request) override
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        // Without a notification server this is where the application's banners go: keep the latest.
        if (requests_.size() > kept) requests_.erase(requests_.begin());
    }
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override
    {
        std::lock_guard lock(mutex_);
        for (const auto& identifier : identifiers)
            std::erase_if(requests_, [&](const NotificationRequest& r) { return r.identifier == identifier; });
    }
    std::vector<NotificationRequest> delivered() const override
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<NotificationRequest> requests_;
};

class SessionBusCenter final : public UserNotificationCenter {
public:
    explicit SessionBusCenter(GDBusConnection* bus) : bus_(bus) {}
    ~SessionBusCenter() override
    {
        for (guint subscription : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, subscription);
        g_object_unref(bus_);
    }

    // The signals arrive on the global default context, the main queue's.
    void subscribe()
    {
        g_main_context_push_thread_default(g_main_context_default());
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, nullptr, "org.freedesktop.Notifications", "ActionInvoked", "/org/freedesktop/Notifications",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SessionBusCenter::onActionInvoked, new std::weak_ptr(weakSelf()),
            &SessionBusCenter::dropWeak));
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, nullptr, "org.freedesktop.Notifications", "NotificationClosed", "/org/freedesktop/Notifications",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SessionBusCenter::onClosed, new std::weak_ptr(weakSelf()),
            &SessionBusCenter::dropWeak));
        g_main_context_pop_thread_default(g_main_context_default());
    }

    void add(NotificationRequest request) override
    {
        auto weak = weakSelf();
        const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(std::max(0.0, request.triggerInterval)));
        DispatchQueue::global()->asyncAfter(delay, [weak, request = std::move(request)] {
            if (auto self = weak.lock()) self->notify(request);
        });
    }

    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override
    {
        std::vector<guint32> ids;
        {
            std::lock_guard lock(mutex_);
            for (const auto& identifier : identifiers)
                for (auto it = ids_.begin(); it != ids_.end();) {
                    if (it->second == identifier) {
                        ids.push_back(it->first);
                        it = ids_.erase(it);
                    } else {
                        ++it;
                    }
                }
        }
        for (guint32 id : ids) call("CloseNotification", g_variant_new("(u)", id), nullptr);
    }

private:
    std::weak_ptr<SessionBusCenter> weakSelf()
    {
        return std::static_pointer_cast<SessionBusCenter>(shared_from_this());
    }

    void notify(const NotificationRequest& request)
    {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        GVariant* parameters =
            g_variant_new("(susssasa{sv}i)", "Tamberlyn", 0u, "", request.content.title.c_str(),
                          request.content.body.c_str(), &actions, &hints, -1);
        call("Notify", parameters, [&](GVariant* reply) {
            if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) return;
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            std::lock_guard lock(mutex_);
            ids_[id] = request.identifier;
        });
    }

    void call(const char* method, GVariant* parameters, const std::function<void(GVariant*)>& onReply)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.Notifications",
                                                      "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                      method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                      nullptr, &error);
        if (reply != nullptr) {
            if (onReply) onReply(reply);
            g_variant_unref(reply);
        }
        if (error != nullptr) g_error_free(error);
    }

    std::optional<std::string> identifierFor(guint32 id)
    {
        std::lock_guard lock(mutex_);
        auto it = ids_.find(id);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }

    static void onActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer user)
    {
        auto self = static_cast<std::weak_ptr<SessionBusCenter>*>(user)->lock();
        auto arguments = readActionInvoked(parameters);
        if (!self || !arguments) return;
        auto identifier = self->identifierFor(arguments->first);
        if (!identifier) return;
        const std::string action = arguments->second == "default" ? defaultActionIdentifier : arguments->second;
        self->respond(*identifier, action);
    }

    static void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer user)
    {
        auto self = static_cast<std::weak_ptr<SessionBusCenter>*>(user)->lock();
        if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        std::lock_guard lock(self->mutex_);
        self->ids_.erase(id);
    }

    static void dropWeak(gpointer user) { delete static_cast<std::weak_ptr<SessionBusCenter>*>(user); }

    GDBusConnection* bus_;
    std::vector<guint> subscriptions_;
    std::mutex mutex_;
    std::map<guint32, std::string> ids_;
};

} // namespace

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::current()
{
    std::lock_guard lock(currentMutex());
    auto& center = currentCenter();
    if (!center) center = makeSessionBus();
    if (!center) center = makeRecorder();
    return center;
}

void UserNotificationCenter::setCurrent(std::shared_ptr<UserNotificationCenter> center)
{
    std::shared_ptr<UserNotificationCenter> old;
    std::lock_guard lock(currentMutex());
    old = std::exchange(currentCenter(), std::move(center));
}

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::makeRecorder()
{
    return std::make_shared<RecordingCenter>();
}

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::makeSessionBus()
{
    // No autolaunch: without an address there is no session bus.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return nullptr;
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        if (error != nullptr) g_error_free(error);
        return nullptr;
    }
    auto center = std::make_shared<SessionBusCenter>(bus);
    center->subscribe();
    return center;
}

void UserNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void UserNotificationCenter::requestAuthorization(bool, const std::function<void(bool granted)>& completion)
{
    if (completion) completion(true);
}

bool UserNotificationCenter::respond(const std::string& identifier, const std::string& actionIdentifier)
{
    std::shared_ptr<UserNotificationCenterDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    if (!delegate) return false;
    delegate->didReceive({identifier, actionIdentifier}, [] {});
    return true;
}

std::optional<std::pair<std::uint32_t, std::string>> UserNotificationCenter::actionInvokedArguments(
    const std::uint8_t* data, std::size_t size)
{
    GBytes* bytes = g_bytes_new(data, size);
    GVariant* variant = g_variant_new_from_bytes(G_VARIANT_TYPE("(us)"), bytes, FALSE);
    g_bytes_unref(bytes);
    g_variant_ref_sink(variant);
    // Untrusted bytes: anything but the normal form of a (us) is refused.
    std::optional<std::pair<std::uint32_t, std::string>> out;
    if (g_variant_is_normal_form(variant)) out = readActionInvoked(variant);
    g_variant_unref(variant);
    return out;
}

} // namespace platform
