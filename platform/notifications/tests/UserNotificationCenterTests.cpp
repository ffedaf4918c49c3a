#include "platform/notifications/UserNotificationCenter.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

using platform::NotificationResponse;
using platform::UserNotificationCenter;

namespace {

struct RecordingDelegate : platform::UserNotificationCenterDelegate {
    void didReceive(const NotificationResponse& response, std::function<void()> completionHandler) override
    {
        responses.push_back(response.identifier + " " + response.actionIdentifier);
        completionHandler();
    }
    std::vector<std::string> responses;
};

// The wire bytes of a GVariant.
std::string serialised(GVariant* variant)
{
    g_variant_ref_sink(variant);
    std::string out(static_cast<const char*>(g_variant_get_data(variant)), g_variant_get_size(variant));
    g_variant_unref(variant);
    return out;
}

TEST(UserNotificationCenter, TheRecorderKeepsPostsRemovesByIdentifierAndAnswersForTheUser)
{
    auto center = UserNotificationCenter::makeRecorder();
    bool granted = false;
    center->requestAuthorization(true, [&](bool answer) { granted = answer; });
    EXPECT_TRUE(granted);
    EXPECT_FALSE(center->respond("a", UserNotificationCenter::defaultActionIdentifier)) << "no delegate yet";
    center->add({"a", {"A", "first"}, 0.1});
    center->add({"b", {"B", "second"}, 0.1});
    center->add({"a", {"A", "again"}, 0.1});
    center->removeDeliveredNotifications({"a", "unknown"});
    ASSERT_EQ(center->delivered().size(), 1u);
    EXPECT_EQ(center->delivered()[0].content.body, "second");

    auto delegate = std::make_shared<RecordingDelegate>();
    center->setDelegate(delegate);
    EXPECT_TRUE(center->respond("b", "dismissed"));
    EXPECT_EQ(delegate->responses, (std::vector<std::string>{"b dismissed"}));
    delegate.reset();
    EXPECT_FALSE(center->respond("b", "dismissed")) << "the delegate is held weakly";

    for (int i = 0; i < 1500; ++i) center->add({std::to_string(i), {"T", "B"}, 0.1});
    ASSERT_EQ(center->delivered().size(), 1000u) << "a process without a server keeps only the latest";
    EXPECT_EQ(center->delivered().front().identifier, "500");
}

TEST(UserNotificationCenter, WithoutASessionBusTheCurrentCentreRecords)
{
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string old = saved ? saved : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    UserNotificationCenter::setCurrent(nullptr);
    EXPECT_EQ(UserNotificationCenter::makeSessionBus(), nullptr);
    auto center = UserNotificationCenter::current();
    center->add({"x", {"X", "x"}, 0.1});
    EXPECT_EQ(center->delivered().size(), 1u);
    EXPECT_EQ(UserNotificationCenter::current(), center);
    UserNotificationCenter::setCurrent(nullptr);
    if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
}

TEST(UserNotificationCenter, ActionInvokedArgumentsAreReadOnlyFromTheirOwnType)
{
    const std::string good = serialised(g_variant_new("(us)", 42u, "default"));
    auto read = UserNotificationCenter::actionInvokedArguments(reinterpret_cast<const std::uint8_t*>(good.data()),
                                                               good.size());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, 42u);
    EXPECT_EQ(read->second, "default");

    const std::vector<std::string> bad{
        "",
        good.substr(0, 3),
        serialised(g_variant_new("(uu)", 1u, 2u)),
        std::string("\x01\x00\x00\x00no-terminator", 17),
        std::string("\x01\x00\x00\x00" "a\0b\0", 8),
    };
    for (const auto& bytes : bad)
        EXPECT_FALSE(UserNotificationCenter::actionInvokedArguments(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                                    bytes.size()))
            << bytes.size();
}

} // namespace
