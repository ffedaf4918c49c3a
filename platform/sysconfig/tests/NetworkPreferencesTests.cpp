#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/sysconfig/NetworkPreferences.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace platform {
namespace {

using Dict = PropertyList::Dictionary;
using Array = PropertyList::Array;

class NetworkPreferencesTest : public testing::StoreFolders {};

TEST_F(NetworkPreferencesTest, LockSerialisesEditorsAndCommitPersists) {
  auto first = NetworkPreferences::create("TamberlynService");
  auto second = NetworkPreferences::create("TamberlynHelper");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->copyAllServices().empty());

  ASSERT_TRUE(first->lock(true));
  EXPECT_FALSE(first->lock(true)) << "a handle holds its lock once";
  EXPECT_FALSE(second->lock(false));
  auto waiting = std::async(std::launch::async, [&] { return second->lock(true); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  first->setValue("NetworkServices", Dict{{"S1", Dict{{"Interface", Dict{{"DeviceName", "en1"}}}}}});
  ASSERT_TRUE(first->commitChanges());
  ASSERT_TRUE(first->unlock());
  ASSERT_TRUE(waiting.get());
  // The lock re-reads what the other editor committed.
  auto services = second->copyAllServices();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].serviceId, "S1");
  EXPECT_EQ(services[0].interfaceName, "en1");
  EXPECT_TRUE(services[0].enabled);
  EXPECT_TRUE(second->setServiceEnabled("S1", false));
  ASSERT_TRUE(second->commitChanges());
  second->unlock();
  EXPECT_FALSE(NetworkPreferences::create("x")->copyAllServices()[0].enabled);
}

TEST_F(NetworkPreferencesTest, MalformedFileGivesNoHandle) {
  std::filesystem::create_directories(NetworkPreferences::preferencesFile().parent_path());
  std::ofstream(NetworkPreferences::preferencesFile()) << "not a property list";
  EXPECT_FALSE(NetworkPreferences::create("TamberlynService"));
}

TEST_F(NetworkPreferencesTest, SetsLinkServicesInTheirOrder) {
  auto preferences = NetworkPreferences::create("TamberlynService");
  preferences->setValue("Sets", Dict{{"Set1", Dict{{"Network", Dict{
      {"Service", Dict{{"A", Dict{}}, {"B", Dict{}}, {"C", Dict{}}}},
      {"Global", Dict{{"IPv4", Dict{{"ServiceOrder", Array{"C", "A", "Gone", "A"}}}}}}}}}}});
  preferences->setValue("CurrentSet", "/Sets/Set1");
  EXPECT_EQ(preferences->currentSetId(), "Set1");
  EXPECT_EQ(preferences->copyAllSetIds(), std::vector<std::string>{"Set1"});
  EXPECT_EQ(preferences->setServiceIds("Set1"), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_TRUE(preferences->setRemoveService("Set1", "A"));
  EXPECT_EQ(preferences->setServiceIds("Set1"), (std::vector<std::string>{"C", "B"}));
  EXPECT_FALSE(preferences->setRemoveService("Set1", "A"));
  EXPECT_FALSE(preferences->setRemoveService("Nope", "B"));
  preferences->setValue("CurrentSet", "/Sets/Missing");
  EXPECT_FALSE(preferences->currentSetId());
}

TEST_F(NetworkPreferencesTest, NewEthernetInterfaceGetsOneServiceLinkedInTheCurrentSet) {
  auto id = NetworkPreferences::addSystemEthernetService("en20");
  ASSERT_TRUE(id);
  EXPECT_EQ(NetworkPreferences::addSystemEthernetService("en20"), id);
  auto preferences = NetworkPreferences::create("TamberlynService");
  auto services = preferences->copyAllServices();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].interfaceName, "en20");
  auto set = preferences->currentSetId();
  ASSERT_TRUE(set);
  EXPECT_EQ(preferences->setServiceIds(*set), std::vector<std::string>{*id});
  struct stat info {};
  ASSERT_EQ(::stat(NetworkPreferences::preferencesFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace platform
