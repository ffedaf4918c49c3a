/*
 * Checks how the application delegate is published to the rest of the program and how its services
 * are reached through it. A scoped installer sets the shared delegate and puts the previous one
 * back when it ends, so installers nest like the blocks that hold them. The shared pointer is
 * process-wide state, so each test installs its delegate through such an object, and readers on
 * other threads may copy the pointer while it is replaced. Replaceable services, such as the clock
 * and the helper channel, are passed in when the delegate is constructed.
 */
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"

#include "tests/support/app/FakeHelper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tamberlyn;
using namespace std::chrono_literals;
using tamberlyn::testing::FakeHelper;
using platform::PropertyList;

TEST(TamberlynAppDelegate, ScopedInstallersNestAndRestore)
{
    // The nesting checks assume an empty starting point, so a delegate left by another test ends
    // this one here.
    ASSERT_EQ(TamberlynAppDelegate::shared(), nullptr);
    auto outer = std::make_shared<TamberlynAppDelegate>();
    {
        ScopedAppDelegate installOuter(outer);
        EXPECT_EQ(TamberlynAppDelegate::shared(), outer);
        {
            ScopedAppDelegate installInner(std::make_shared<TamberlynAppDelegate>());
            EXPECT_NE(TamberlynAppDelegate::shared(), outer);
        }
        EXPECT_EQ(TamberlynAppDelegate::shared(), outer);
    }
    EXPECT_EQ(TamberlynAppDelegate::shared(), nullptr);
}

TEST(TamberlynAppDelegate, SharedIsReadableFromOtherThreadsWhileItChanges)
{
    auto first = std::make_shared<TamberlynAppDelegate>();
    auto second = std::make_shared<TamberlynAppDelegate>();
    ScopedAppDelegate installed(first);
    std::atomic<bool> stop{false};
    std::atomic<int> strangers{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                auto seen = TamberlynAppDelegate::shared();
                // A null pointer counts as a stranger too, so a replacement must never show an
                // empty moment in between.
                if (seen != first && seen != second) ++strangers;
            }
        });
    for (int i = 0; i < 1000; ++i) TamberlynAppDelegate::setShared(i % 2 ? first : second);
    // The readers loop until this is set, so it must come before the joins or they would never
    // return.
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(strangers, 0);
}

TEST(TamberlynAppDelegate, ServicesReachTheCodeThatUsesTheSharedDelegate)
{
    EXPECT_LE(TamberlynAppDelegate::currentDate() - std::chrono::system_clock::now(), 1s)
        << "without a delegate the system clock serves";

    const platform::Date then(std::chrono::seconds(1'000'000'000));
    auto helper = FakeHelper::make();
    helper->answer("ping", FakeHelper::reply({{"status", PropertyList("OK")}, {"output", PropertyList("pong")}}));
    Services services = Services::standard();
    services.now = [then] { return then; };
    std::vector<std::string> opened;
    // The function refers to locals of the test; the installer is declared after them and so is
    // destroyed before them.
    services.helperChannel = [&](const std::string& name, std::shared_ptr<corvantis::TamberlynIPCDelegate>, bool) {
        opened.push_back(name);
        return std::static_pointer_cast<corvantis::TamberlynIPCConnection>(helper);
    };
    ScopedAppDelegate installed(std::make_shared<TamberlynAppDelegate>(services));

    EXPECT_EQ(TamberlynAppDelegate::currentDate(), then);
    auto channel = TamberlynAppDelegate::shared()->services().helperChannel("com.corvantis.TamberlynHelper", nullptr, true);
    EXPECT_TRUE(channel->isEstablished());
    EXPECT_EQ(opened, std::vector<std::string>{"com.corvantis.TamberlynHelper"});
}
