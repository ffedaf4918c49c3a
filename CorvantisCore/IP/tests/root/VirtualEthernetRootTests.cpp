// Virtual Ethernet devices (TAP underneath) and their system services, inside a namespace of
// our own, with the store and preferences in a temporary tree.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CorvantisCore/IP/ExpectedPrimaryServices.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "CorvantisCore/IP/NetworkInterfaceVirtualEthernet.hpp"
#include "CorvantisCore/IP/NetworkServiceCleanup.hpp"
#include "CorvantisCore/Core/ToolPaths.hpp"
#include "platform/sysconfig/NetworkPreferences.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TwoUplinks.hpp"
#include "tests/support/NetnsHarness.hpp"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using platform::NetworkPreferences;
using platform::PropertyList;
using Dict = PropertyList::Dictionary;
using Array = PropertyList::Array;

bool exists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

class VirtualEthernetRootTest : public platform::testing::StoreFolders {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    StoreFolders::SetUp();
    platform::DynamicStore::setSystemKeysSource(nullptr);
    ToolPaths::set("/sbin/ifconfig", TAMBERLYN_BINARY_DIR "/platform/net/tamberlyn-ifconfig");
  }
  void TearDown() override {
    ToolPaths::set("/sbin/ifconfig", std::nullopt);
    StoreFolders::TearDown();
  }
  static bool hasService(const std::string& interface) {
    for (const auto& service : NetworkPreferences::create("check")->copyAllServices())
      if (service.interfaceName == interface) return true;
    return false;
  }
  static std::string alias(const std::string& interface) {
    return netns::capture({"ip", "-o", "link", "show", "dev", interface});
  }
};

TEST_F(VirtualEthernetRootTest, DeviceOpensWithoutASystemServiceAndCloses) {
  netns::Namespace ns("veth");
  ASSERT_TRUE(netns::runIn(ns, [&] {
    // A link left by an earlier run is cleaned up once, at start.
    auto preferences = NetworkPreferences::create("fixture");
    preferences->setValue("NetworkServices", Dict{});
    preferences->setValue("Sets", Dict{{"Set1", Dict{{"Network", Dict{{"Service", Dict{{"Stale", Dict{}}}}}}}}});
    preferences->setValue("CurrentSet", "/Sets/Set1");
    ASSERT_TRUE(preferences->commitChanges());
    ::testing::internal::CaptureStdout();
    NetworkServiceCleanup::manuallyCleanupUnlinkedServicesInSets();
    NetworkServiceCleanup::manuallyCleanupUnlinkedServicesInSets();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Leftover invalid service link cleaned up: Stale\n");

    auto first = NetworkInterface::make(NetworkInterface::OSILayer::layer2);
    NetworkInterfaceVirtualEthernet firstDevice;
    ASSERT_TRUE(firstDevice.openVirtualEthernet(*first, -1));
    ASSERT_TRUE(first->bsdAdapter);
    const std::string name = *first->bsdAdapter;
    EXPECT_TRUE(name.starts_with("en")) << name;
    EXPECT_EQ(first->status, NetworkInterface::Status::open);
    EXPECT_EQ(first->openedType, NetworkInterface::SupportedTypes::en);
    ASSERT_TRUE(first->fileDescriptor);
    EXPECT_NE(*first->fileDescriptor, *firstDevice.userEthernet());
    EXPECT_TRUE(first->serviceId) << "the system's service was found";
    EXPECT_FALSE(hasService(name)) << "and removed";
    EXPECT_NE(alias(name).find("Tamberlyn Virtual Ethernet 1"), std::string::npos) << alias(name);
    EXPECT_EQ(NetworkInterfaceVirtualEthernet::virtualEthernetCount(), 1);

    auto second = NetworkInterface::make(NetworkInterface::OSILayer::layer2);
    NetworkInterfaceVirtualEthernet secondDevice;
    ASSERT_TRUE(secondDevice.openVirtualEthernet(*second, -1));
    EXPECT_NE(alias(*second->bsdAdapter).find("Tamberlyn Virtual Ethernet 2"), std::string::npos);

    first->closeFileDescriptor();
    firstDevice.closeVirtualEthernet(*first);
    EXPECT_FALSE(firstDevice.userEthernet());
    EXPECT_TRUE(netns::waitFor([&] { return !exists(name); }, 2s));
    firstDevice.closeVirtualEthernet(*first);  // nothing left
    EXPECT_EQ(NetworkInterfaceVirtualEthernet::virtualEthernetCount(), 1);

    auto third = NetworkInterface::make(NetworkInterface::OSILayer::layer2);
    NetworkInterfaceVirtualEthernet thirdDevice;
    ASSERT_TRUE(thirdDevice.openVirtualEthernet(*third, -1));
    EXPECT_NE(alias(*third->bsdAdapter).find("Tamberlyn Virtual Ethernet 2"), std::string::npos);
    for (auto pair : {std::pair{&second, &secondDevice}, std::pair{&third, &thirdDevice}}) {
      (*pair.first)->closeFileDescriptor();
      pair.second->closeVirtualEthernet(**pair.first);
    }
    EXPECT_EQ(NetworkInterfaceVirtualEthernet::virtualEthernetCount(), 0);
  }));
}

TEST_F(VirtualEthernetRootTest, LivePrimaryServicesFollowTheRouteMetrics) {
  netns::Namespace ns("prim");
  ASSERT_TRUE(platform::testing::addTwoUplinks(ns));
  ASSERT_TRUE(netns::runIn(ns, [&] {
    auto result = ExpectedPrimaryServices::getExpectedPrimaryServices();
    ASSERT_TRUE(result.ipv4);
    EXPECT_EQ(result.ipv4->serviceId, "up2");
    EXPECT_EQ(result.ipv4->interface, "up2");
    EXPECT_EQ(result.ipv4->ipv4Address, IPAddress::fromString("198.51.100.2"));
    EXPECT_EQ(result.ipv4->ipv4Gateway, IPAddress::fromString("198.51.100.1"));
    ASSERT_GE(result.ipv4All.size(), 2u);
    EXPECT_EQ(result.ipv4All[1].serviceId, "up1");
    EXPECT_EQ(result.ipv4All[0].position, 0);
    EXPECT_EQ(result.ipv4All[1].position, 1);
    // up1 alone has an IPv6 router, but coupling gives both roles to up2's service, which has
    // none for IPv6.
    EXPECT_FALSE(result.ipv6);
    ASSERT_EQ(result.ipv6All.size(), 1u);
    EXPECT_EQ(result.ipv6All[0].serviceId, "up1");

    ASSERT_EQ(netns::run({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "up2", "metric", "300"}), 0);
    ASSERT_EQ(netns::run({"ip", "route", "del", "default", "via", "198.51.100.1", "dev", "up2", "metric", "100"}), 0);
    result = ExpectedPrimaryServices::getExpectedPrimaryServices();
    ASSERT_TRUE(result.ipv4 && result.ipv6);
    EXPECT_EQ(result.ipv4->serviceId, "up1");
    EXPECT_EQ(result.ipv6->serviceId, "up1");
  }));
}

}  // namespace
}  // namespace corvantis
