/*
 * Posts banners and acts on their clicks through one lazily made object registered as the
 * notification centre's delegate. An update banner carries updateAvailableIdentifier, which
 * didReceive later matches to start the check held by the current ApplicationContext.
 */
#include "Tamberlyn/Shell/Notifications.hpp"

#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"

#include <cstdio>

namespace tamberlyn {

std::shared_ptr<Notifications> Notifications::shared()
{
    static const std::shared_ptr<Notifications> notifications = [] {
        auto made = std::make_shared<Notifications>();
        // Runs after make_shared because weak_from_this() yields an empty pointer until a
        // shared_ptr owns the object.
        made->setUp();
        return made;
    }();
    return notifications;
}

void Notifications::setUp()
{
    auto center = platform::UserNotificationCenter::current();
    center->setDelegate(weak_from_this());
    center->requestAuthorization(true, [](bool granted) {
        if (!granted) std::puts("Warning: Notifications not authorized.");
    });
}

void Notifications::post(const std::string& title, const std::string& body, const std::string& identifier)
{
    platform::UserNotificationCenter::current()->add({identifier, {title, body}, 0.1});
}

void Notifications::notifyUpdateAvailable(const std::string& version)
{
    post(platform::localizedString("A new update is available"), "Version " + version + " is now available",
         updateAvailableIdentifier);
}

void Notifications::didReceive(const platform::NotificationResponse& response, std::function<void()> completionHandler)
{
    // Both must match, so another action on the update banner, or a click on another banner, only
    // reaches the completion handler.
    if (response.identifier == updateAvailableIdentifier &&
        response.actionIdentifier == platform::UserNotificationCenter::defaultActionIdentifier) {
        auto context = ApplicationContext::current();
        // Either the context or its hook may be absent; the application still comes to the front.
        if (context && context->checkForUpdates) context->checkForUpdates();
        platform::Application::shared().activateIgnoringOtherApps(true);
    }
    if (completionHandler) completionHandler();
}

} // namespace tamberlyn
