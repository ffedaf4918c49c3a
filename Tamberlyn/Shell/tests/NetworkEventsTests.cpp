// Change notices of the watched store keys reach the delegate on the main queue, once per
// notice, and not between the will-sleep and the did-wake notice.
#include "Tamberlyn/Shell/NetworkEvents.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

namespace {

using namespace tamberlyn;
using platform::PropertyList;
using Dict = PropertyList::Dictionary;

// Counts the calls and remembers whether they all came on the main thread. The flag is and-ed with
// its old value, so one call from elsewhere leaves it false for good.
class CountingDelegate : public NetworkEventsDelegate {
public:
    void networkChanged() override
    {
        onMain = onMain && platform::DispatchQueue::isMainThread();
        ++calls;
    }
    std::atomic<int> calls{0};
    bool onMain = true;
};

// NetworkEvents keeps its delegate, store session and sleep flag in static members, so the fixture
// sets them up for each test and clears them afterwards, or one test would leak into the next.
class NetworkEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the path
        // is taken from it only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "netevents-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Set before either store session is created, so that both work under this test's own
        // directory.
        setenv("TAMBERLYN_RUN_DIR", (root / "run").c_str(), 1);
        platform::DynamicStore::setSystemKeysSource([] { return Dict{}; });
        NetworkEvents::delegate = delegate;
        NetworkEvents::start();
        ASSERT_TRUE(NetworkEvents::dynamicStore);
        // A second session makes the changes, and the session held by NetworkEvents hears of them.
        writer = platform::DynamicStore::create("Writer");
        ASSERT_TRUE(writer);
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, so the session may not exist. The
        // queue is detached before the session is released.
        if (NetworkEvents::dynamicStore) NetworkEvents::dynamicStore->setDispatchQueue(nullptr);
        NetworkEvents::dynamicStore.reset();
        NetworkEvents::delegate.reset();
        NetworkEvents::isSleeping = false;
        platform::DynamicStore::setSystemKeysSource(nullptr);
        unsetenv("TAMBERLYN_RUN_DIR");
        // With an error code, remove_all reports failure without throwing out of TearDown.
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }

    // Runs the main queue until the delegate has `count` calls, or for a while when it should not.
    bool heard(int count, std::chrono::milliseconds wait = std::chrono::seconds(5))
    {
        // The count is a total since the test began and the check is "at least", so a surplus call
        // passes here. Tests that need an exact number call settle() and compare afterwards.
        return platform::RunLoop::main().runUntil([&] { return delegate->calls >= count; }, wait);
    }
    // The condition is never true, so the loop runs for the full 300 ms and late or unwanted
    // notices get time to arrive.
    void settle() { platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300)); }

    std::filesystem::path root;
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    std::shared_ptr<platform::DynamicStore> writer;
};

TEST_F(NetworkEventsTest, WatchedKeysCallTheDelegateOncePerNotice)
{
    // Our services' DNS match the pattern, several at once make one notice.
    ASSERT_TRUE(writer->setMultiple({{"State:/Network/Service/com.corvantis.Tamberlyn.tun3/DNS", Dict{}},
                                     {"State:/Network/Service/com.corvantis.Tamberlyn.primary/DNS", Dict{}}},
                                    {}, {}));
    ASSERT_TRUE(heard(1));
    settle();
    EXPECT_EQ(delegate->calls, 1);
    EXPECT_TRUE(delegate->onMain);

    // Another service's DNS, or our service's other keys, are not watched.
    writer->setValue("State:/Network/Service/eth0/DNS", Dict{});
    // Right service but wrong key, whereas the line before has the right key and the wrong
    // service: both parts of the pattern must match.
    writer->setValue("State:/Network/Service/com.corvantis.Tamberlyn.tun3/IPv4", Dict{});
    settle();
    EXPECT_EQ(delegate->calls, 1);

    writer->notifyValue("State:/Network/Global/DNS");
    ASSERT_TRUE(heard(2));
    writer->setValue("State:/Network/Service/X/IPv6", Dict{{"InterfaceName", "eth9"}, {"OverridePrimary", 1}});
    ASSERT_TRUE(heard(3)) << "the global IPv6 state follows an overriding service";
}

TEST_F(NetworkEventsTest, ChangesWhileAsleepAreDropped)
{
    NetworkEvents::willSleepWithSender();
    // The empty sync lets work that the sleep notice put on this queue finish before the store
    // changes.
    NetworkEvents::queue()->sync([] {});
    writer->setValue("State:/Network/Service/com.corvantis.Tamberlyn.tun3/DNS", Dict{});
    settle();
    EXPECT_EQ(delegate->calls, 0);

    NetworkEvents::didWakeFromSleepWithSender();
    NetworkEvents::queue()->sync([] {});
    settle();
    EXPECT_EQ(delegate->calls, 0) << "no catch-up notice after the wake";
    // Shows that notices flow again, so the silence before was a dropped change and not a dead
    // session.
    writer->notifyValue("State:/Network/Global/IPv4");
    EXPECT_TRUE(heard(1));
}

TEST_F(NetworkEventsTest, WithoutADelegateChangesAreIgnored)
{
    // Only the static reference goes; the fixture still owns the object and can read its count.
    NetworkEvents::delegate.reset();
    writer->notifyValue("State:/Network/Global/DNS");
    settle();
    EXPECT_EQ(delegate->calls, 0);

    // A later start replaces the store session; notices still come once.
    NetworkEvents::delegate = delegate;
    // If the first session still listened as well, one change would be counted twice, which the
    // settle and exact comparison below would catch.
    NetworkEvents::start();
    writer->notifyValue("State:/Network/Global/DNS");
    ASSERT_TRUE(heard(1));
    settle();
    EXPECT_EQ(delegate->calls, 1);
}

} // namespace
