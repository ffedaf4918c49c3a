/*
 * Checks how notifications are posted and how the user's responses to them are handled, using a
 * recording notification center and a window host without a display. Posts go through the shared
 * Notifications object to the current center, which keeps them for comparison. Responses come back
 * to the same object as the center's delegate, and a click on the update banner brings the
 * application forward and calls the context's update check. These shared objects outlive a test,
 * so the fixture installs its own center and host and takes them out again.
 */
#include "Tamberlyn/Shell/Notifications.hpp"

#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"

#include <gtest/gtest.h>

using namespace tamberlyn;
using platform::UserNotificationCenter;

namespace {

class NotificationsTest : public ::testing::Test {
protected:
    NotificationsTest()
    {
        UserNotificationCenter::setCurrent(center);
        center->setDelegate(Notifications::shared());
        // The callback holds a pointer to the fixture and only counts, so no real update check
        // starts.
        installed.context()->checkForUpdates = [this] { ++updateChecks; };
        platform::Application::shared().setHost(host);
    }
    ~NotificationsTest() override
    {
        // The application and the current center are shared by the whole process, so they must let
        // go of this test's objects before the next test.
        platform::Application::shared().setHost(nullptr);
        UserNotificationCenter::setCurrent(nullptr);
    }

    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();

    std::shared_ptr<UserNotificationCenter> center = UserNotificationCenter::makeRecorder();
    ScopedApplicationContext installed{std::make_shared<ApplicationContext>()};
    int updateChecks = 0;
};

TEST_F(NotificationsTest, PostsCarryTheirTextsIdentifierAndAShortDelay)
{
    // The format-like marks must arrive unchanged, which shows that the texts are not used as
    // format strings.
    Notifications::shared()->post("Title %s", "Body %@", "id-1");
    Notifications::shared()->notifyUpdateAvailable("2.1 (4001)");
    const auto delivered = center->delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], (platform::NotificationRequest{"id-1", {"Title %s", "Body %@"}, 0.1}));
    EXPECT_EQ(delivered[1], (platform::NotificationRequest{"UpdateAvailable",
                                                           {"A new update is available",
                                                            "Version 2.1 (4001) is now available"},
                                                           0.1}));
    center->removeDeliveredNotifications({"UpdateAvailable"});
    EXPECT_EQ(center->delivered().size(), 1u);
}

TEST_F(NotificationsTest, OnlyAClickOnTheUpdateBannerChecksForUpdatesAndEveryResponseCompletesOnce)
{
    struct Case {
        const char* identifier;
        std::string action;
        int checks;
    };
    const std::vector<Case> cases{
        {"UpdateAvailable", UserNotificationCenter::defaultActionIdentifier, 1},
        {"UpdateAvailable", "com.apple.UNNotificationDismissActionIdentifier", 0},
        {"0F2E7C3A-1111-4222-8333-944455556666", UserNotificationCenter::defaultActionIdentifier, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier + std::string(" ") + c.action);
        // The counter belongs to the fixture and would otherwise carry the first case's click into
        // the later ones.
        updateChecks = 0;
        int completions = 0;
        Notifications::shared()->didReceive({c.identifier, c.action}, [&] { ++completions; });
        // Exactly one completion is due even for a dismissal or an unknown identifier, where
        // nothing else happens.
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(updateChecks, c.checks);
        EXPECT_EQ(host->activations(), c.checks > 0 ? 1 : 0) << "the application comes to the front for the check";
        // A new host starts with no activations, so the next case can compare with 0 or 1 instead
        // of a running total.
        host = std::make_shared<platform::HeadlessWindowHost>();
        platform::Application::shared().setHost(host);
    }
    installed.context()->checkForUpdates = nullptr;
    // This goes through the center and not straight to didReceive(), so it also covers the
    // delegate set in the fixture.
    EXPECT_TRUE(center->respond("UpdateAvailable", UserNotificationCenter::defaultActionIdentifier))
        << "no update controller: nothing happens";
}

} // namespace
