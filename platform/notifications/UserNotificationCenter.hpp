#pragma once

// The desktop's user notifications: requests with an identifier, a title, a body and a delay,
// the user's click on a delivered one, and removal of delivered ones by identifier.
//
//   auto center = platform::UserNotificationCenter::current();
//   center->setDelegate(myDelegate);
//   center->add({"UpdateAvailable", {"A new update is available", "Version 2 is now available"}, 0.1});
//
// Over a session bus the requests go to org.freedesktop.Notifications (Notify, ActionInvoked,
// CloseNotification); the map from identifiers to the server's ids lives in this process, and
// responses arrive on the main queue. Without a session bus the centre is a recorder: it keeps
// what was posted, and tests answer for the user with respond(). Authorization is always granted.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct NotificationContent {
    std::string title;
    std::string body;
    bool operator==(const NotificationContent&) const = default;
};

struct NotificationRequest {
    std::string identifier;
    NotificationContent content;
    // Seconds from the add until the notification shows.
    double triggerInterval = 0;
    bool operator==(const NotificationRequest&) const = default;
};

struct NotificationResponse {
    std::string identifier;
    std::string actionIdentifier;
};

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    virtual void didReceive(const NotificationResponse& response, std::function<void()> completionHandler) = 0;
};

class UserNotificationCenter : public std::enable_shared_from_this<UserNotificationCenter> {
public:
    // The action of a click on the notification itself.
    static constexpr const char* defaultActionIdentifier = "com.apple.UNNotificationDefaultActionIdentifier";

    // The process's centre: the one set, else one over the session bus, else a recorder.
    static std::shared_ptr<UserNotificationCenter> current();
    // nullptr goes back to choosing on the next current().
    static void setCurrent(std::shared_ptr<UserNotificationCenter> center);
    static std::shared_ptr<UserNotificationCenter> makeRecorder();
    // Nothing when the session bus cannot be reached.
    static std::shared_ptr<UserNotificationCenter> makeSessionBus();

    virtual ~UserNotificationCenter() = default;

    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate);
    // Answers on the calling thread; always granted.
    void requestAuthorization(bool alert, const std::function<void(bool granted)>& completion);
    virtual void add(NotificationRequest request) = 0;
    virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;

    // The recorder's requests in the order added (the latest 1000), less the removed ones;
    // empty over a bus.
    virtual std::vector<NotificationRequest> delivered() const { return {}; }
    // Hands a response to the delegate as the user's action would; false without a delegate.
    bool respond(const std::string& identifier, const std::string& actionIdentifier);

    // The arguments of an ActionInvoked signal, (us), from their D-Bus serialised bytes;
    // nothing when the bytes are not the normal form of that type.
    static std::optional<std::pair<std::uint32_t, std::string>> actionInvokedArguments(const std::uint8_t* data,
                                                                                      std::size_t size);

protected:
    UserNotificationCenter() = default;

private:
    mutable std::mutex mutex_;
    std::weak_ptr<UserNotificationCenterDelegate> delegate_;
};

} // namespace platform
