// The application's banners: connection-state banners and the update banner, whose click
// starts a user-visible update check. One object per process, made on first use; making it
// requests the permission to show alerts.
#pragma once

#include "platform/notifications/UserNotificationCenter.hpp"

#include <memory>
#include <string>

namespace tamberlyn {

class Notifications : public platform::UserNotificationCenterDelegate,
                      public std::enable_shared_from_this<Notifications> {
public:
    static constexpr const char* updateAvailableIdentifier = "UpdateAvailable";

    static std::shared_ptr<Notifications> shared();

    void post(const std::string& title, const std::string& body, const std::string& identifier);
    void notifyUpdateAvailable(const std::string& version);
    void didReceive(const platform::NotificationResponse& response, std::function<void()> completionHandler) override;

    // Use shared(); public for std::make_shared.
    Notifications() = default;

private:
    void setUp();
};

} // namespace tamberlyn
