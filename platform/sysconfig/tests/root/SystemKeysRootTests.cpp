// The computed system keys and their netlink-driven notifications, in a namespace of our own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/sysconfig/DynamicStore.hpp"
#include "tests/support/TwoUplinks.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace platform {
namespace {

using Dict = PropertyList::Dictionary;
using Array = PropertyList::Array;

class SystemKeysRootTest : public testing::StoreFolders {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    StoreFolders::SetUp();
    DynamicStore::setSystemKeysSource(nullptr);
  }
};

std::string text(const std::optional<PropertyList>& dictionary, const char* key) {
  if (!dictionary) return "(none)";
  const PropertyList* value = dictionary->find(key);
  return value && value->isString() ? *value->asString() : "(none)";
}

TEST_F(SystemKeysRootTest, GlobalStateFollowsTheBestDefaultRoute) {
  netns::Namespace ns("sckeys");
  ASSERT_TRUE(testing::addTwoUplinks(ns));
  ASSERT_TRUE(netns::runIn(ns, [&] {
    // A TAP device is the program's own and no service of the system.
    int tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tap, 0);
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, "en77", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tap, TUNSETIFF, &request), 0);

    auto store = DynamicStore::create("Tamberlyn");
    auto global4 = store->copyValue("State:/Network/Global/IPv4");
    EXPECT_EQ(text(global4, "PrimaryService"), "up2");
    EXPECT_EQ(text(global4, "PrimaryInterface"), "up2");
    EXPECT_EQ(text(global4, "Router"), "198.51.100.1");
    auto global6 = store->copyValue("State:/Network/Global/IPv6");
    EXPECT_EQ(text(global6, "PrimaryInterface"), "up1");
    EXPECT_EQ(text(global6, "Router"), "fd00:1::1");

    auto order = store->copyValue("Setup:/Network/Global/IPv4");
    ASSERT_TRUE(order);
    const auto* services = order->find("ServiceOrder")->asArray();
    ASSERT_GE(services->size(), 4u);
    EXPECT_EQ((*services)[0], PropertyList("up2"));
    EXPECT_EQ((*services)[1], PropertyList("up1"));
    EXPECT_EQ(std::count(services->begin(), services->end(), PropertyList("en77")), 0);
    EXPECT_EQ(std::count(services->begin(), services->end(), PropertyList("lo")), 0);

    auto service = store->copyValue("State:/Network/Service/up1/IPv4");
    ASSERT_TRUE(service);
    EXPECT_EQ(*service->find("Addresses"), PropertyList(Array{"192.0.2.2"}));
    EXPECT_EQ(*service->find("SubnetMasks"), PropertyList(Array{"255.255.255.0"}));
    EXPECT_EQ(text(service, "Router"), "192.0.2.1");
    EXPECT_EQ(text(service, "InterfaceName"), "up1");
    auto interface6 = store->copyValue("State:/Network/Interface/up1/IPv6");
    ASSERT_TRUE(interface6);
    const auto* addresses = interface6->find("Addresses")->asArray();
    EXPECT_NE(std::find(addresses->begin(), addresses->end(), PropertyList("fd00:1::2")), addresses->end());
    EXPECT_EQ(store->copyValue("State:/Network/Interface/up1/Link"), PropertyList(Dict{{"Active", true}}));
    EXPECT_FALSE(store->copyValue("State:/Network/Service/en77/IPv4"));
    ::close(tap);
  }));
}

TEST_F(SystemKeysRootTest, RouteChangesAreNotified) {
  netns::Namespace ns("scnote");
  ASSERT_TRUE(testing::addTwoUplinks(ns));
  ASSERT_TRUE(netns::runIn(ns, [&] {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> heard;
    auto store = DynamicStore::create("Tamberlyn", [&](DynamicStore&, const std::vector<std::string>& keys) {
      std::lock_guard lock(mutex);
      heard.insert(heard.end(), keys.begin(), keys.end());
      changed.notify_all();
    });
    ASSERT_TRUE(store->setNotificationKeys({"State:/Network/Global/IPv4"}, {"State:/Network/Interface/.*/Link"}));
    ASSERT_TRUE(store->setDispatchQueue(DispatchQueue::create("com.corvantis.test.keys")));

    ASSERT_EQ(netns::run({"ip", "route", "del", "default", "via", "198.51.100.1", "dev", "up2"}), 0);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] {
        return std::find(heard.begin(), heard.end(), "State:/Network/Global/IPv4") != heard.end();
      }));
    }
    EXPECT_EQ(text(store->copyValue("State:/Network/Global/IPv4"), "PrimaryInterface"), "up1");

    ASSERT_EQ(netns::run({"ip", "link", "set", "up2", "down"}), 0);
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::find(heard.begin(), heard.end(), "State:/Network/Interface/up2/Link") != heard.end();
    }));
    lock.unlock();
    store->setDispatchQueue(nullptr);
  }));
}

}  // namespace
}  // namespace platform
