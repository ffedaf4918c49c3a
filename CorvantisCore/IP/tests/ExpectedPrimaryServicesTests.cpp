#include <gtest/gtest.h>

#include <fstream>

#include "CorvantisCore/IP/ExpectedPrimaryServices.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace corvantis {
namespace {

using platform::PropertyList;
using Dict = PropertyList::Dictionary;
using Array = PropertyList::Array;

// Services written into the store as the system would publish them.
class ExpectedPrimaryServicesTest : public platform::testing::StoreFolders {
 protected:
  void SetUp() override {
    StoreFolders::SetUp();
    store = platform::DynamicStore::create("Fixture");
  }

  void order(Array ids, Dict extra = {}) {
    extra["ServiceOrder"] = std::move(ids);
    keys["Setup:/Network/Global/IPv4"] = extra;
  }
  // One family's state of a service on an interface with an active link.
  void service(const std::string& id, const std::string& interface, const std::string& family,
               const std::string& address, std::optional<std::string> router, Dict extra = {}) {
    extra["Addresses"] = Array{address};
    extra["InterfaceName"] = interface;
    if (router) extra["Router"] = *router;
    keys["State:/Network/Service/" + id + "/" + family] = extra;
    if (!keys.contains("State:/Network/Interface/" + interface + "/Link"))
      keys["State:/Network/Interface/" + interface + "/Link"] = Dict{{"Active", true}};
  }
  ExpectedPrimaryServicesResult run() {
    for (const auto& [key, value] : keys) EXPECT_TRUE(store->setValue(key, value)) << key;
    return ExpectedPrimaryServices::getExpectedPrimaryServices();
  }
  static std::vector<std::string> ids(const std::vector<PrimaryServiceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.serviceId);
    return out;
  }

  Dict keys;
  std::shared_ptr<platform::DynamicStore> store;
};

TEST_F(ExpectedPrimaryServicesTest, NothingWithoutAServiceOrder) {
  service("A", "en0", "IPv4", "10.0.0.2", "10.0.0.1");
  auto result = run();
  EXPECT_FALSE(result.ipv4);
  EXPECT_FALSE(result.ipv6);
  EXPECT_TRUE(result.ipv4All.empty());
  EXPECT_TRUE(result.ipv6All.empty());
}

TEST_F(ExpectedPrimaryServicesTest, RanksFollowOrderRankAndOverride) {
  order({"com.corvantis.Tamberlyn.utun3", "Never", "First", "Plain", "Override", "Late", "Down", "NoLink", "V6Router"});
  service("com.corvantis.Tamberlyn.utun3", "utun3", "IPv4", "10.8.0.2", "10.8.0.1");
  service("Never", "en1", "IPv4", "10.1.0.2", "10.1.0.1");
  keys["Setup:/Network/Service/Never"] = Dict{{"PrimaryRank", "Never"}};
  service("First", "en2", "IPv4", "10.2.0.2", "10.2.0.1");
  keys["State:/Network/Service/First"] = Dict{{"PrimaryRank", "First"}};
  service("Plain", "en3", "IPv4", "10.3.0.2", "10.3.0.1");
  service("Override", "en4", "IPv4", "10.4.0.2", "10.4.0.1", Dict{{"OverridePrimary", 1}});
  service("Late", "en5", "IPv4", "10.5.0.2", "10.5.0.1");
  keys["Setup:/Network/Service/Late"] = Dict{{"PrimaryRank", "Last"}};
  service("Down", "en6", "IPv4", "10.6.0.2", "10.6.0.1");
  keys["State:/Network/Interface/en6/Link"] = Dict{{"Active", false}};
  keys["State:/Network/Service/NoLink/IPv4"] =
      Dict{{"Addresses", Array{"10.7.0.2"}}, {"Router", "10.7.0.1"}, {"InterfaceName", "en7"}};
  service("V6Router", "en8", "IPv4", "10.8.0.2", "fd00::1");

  auto result = run();
  ASSERT_TRUE(result.ipv4);
  EXPECT_EQ(result.ipv4->serviceId, "Override");
  EXPECT_EQ(ids(result.ipv4All), (std::vector<std::string>{"Override", "First", "Plain", "Late", "Never"}));
  const std::vector<std::pair<std::int64_t, std::int64_t>> rankAndPosition = {{0, 3}, {1, 1}, {2, 2}, {3, 4}, {0, 0}};
  for (std::size_t i = 0; i < result.ipv4All.size(); ++i) {
    EXPECT_EQ(result.ipv4All[i].rank, rankAndPosition[i].first) << result.ipv4All[i].serviceId;
    EXPECT_EQ(result.ipv4All[i].position, rankAndPosition[i].second) << result.ipv4All[i].serviceId;
  }
  EXPECT_EQ(result.ipv4->ipv4Address, IPAddress::fromString("10.4.0.2"));
  EXPECT_EQ(result.ipv4->ipv4Gateway, IPAddress::fromString("10.4.0.1"));
  EXPECT_FALSE(result.ipv6);
}

TEST_F(ExpectedPrimaryServicesTest, PPPOverrideAndDestinationAddressAsGateway) {
  order({"Wired", "Dialup"}, Dict{{"PPPOverridePrimary", 1}});
  service("Wired", "en0", "IPv4", "10.0.0.2", "10.0.0.1");
  keys["State:/Network/Service/Dialup/IPv4"] = Dict{
      {"Addresses", Array{"172.16.0.2"}}, {"DestAddresses", Array{"172.16.0.1"}}, {"InterfaceName", "ppp0"}};
  keys["State:/Network/Interface/ppp0/Link"] = Dict{};
  auto result = run();
  ASSERT_TRUE(result.ipv4);
  EXPECT_EQ(result.ipv4->serviceId, "Dialup");
  EXPECT_EQ(result.ipv4->rank, 1);
  EXPECT_EQ(result.ipv4->ipv4Gateway, IPAddress::fromString("172.16.0.1"));
}

TEST_F(ExpectedPrimaryServicesTest, CouplingPicksOneWinnerForBothFamilies) {
  // en0 is coupled and first, but has no IPv6 router: it wins IPv4 and IPv6 has none.
  order({"A", "B"});
  service("A", "en0", "IPv4", "10.0.0.2", "10.0.0.1");
  service("B", "en1", "IPv4", "10.1.0.2", "10.1.0.1");
  service("B", "en1", "IPv6", "fd00:1::2", "fd00:1::1");
  auto result = run();
  ASSERT_TRUE(result.ipv4);
  EXPECT_EQ(result.ipv4->serviceId, "A");
  EXPECT_FALSE(result.ipv6);
  EXPECT_EQ(ids(result.ipv6All), std::vector<std::string>{"B"});
}

TEST_F(ExpectedPrimaryServicesTest, CouplingCanBeDisabled) {
  std::filesystem::create_directories(ExpectedPrimaryServices::monitorControlFile().parent_path());
  std::ofstream(ExpectedPrimaryServices::monitorControlFile())
      << platform::PropertyListSerialization::xmlString(Dict{{"DisableServiceCoupling", true}});
  EXPECT_FALSE(ExpectedPrimaryServices::isServiceCouplingEnabled());
  order({"A", "B"});
  service("A", "en0", "IPv4", "10.0.0.2", "10.0.0.1");
  service("B", "en1", "IPv6", "fd00:1::2", "fd00:1::1");
  auto result = run();
  ASSERT_TRUE(result.ipv4 && result.ipv6);
  EXPECT_EQ(result.ipv4->serviceId, "A");
  EXPECT_EQ(result.ipv6->serviceId, "B");
  EXPECT_FALSE(result.ipv4->isCoupled);

  // An expensive interface couples its service all the same.
  keys["State:/Network/Interface/en0/Link"] = Dict{{"Active", true}, {"Expensive", true}};
  result = run();
  ASSERT_TRUE(result.ipv4);
  EXPECT_TRUE(result.ipv4->isCoupled);
  EXPECT_FALSE(result.ipv6);
}

TEST_F(ExpectedPrimaryServicesTest, CouplingSettingReadsOnlyABooleanTrue) {
  auto file = ExpectedPrimaryServices::monitorControlFile();
  std::filesystem::create_directories(file.parent_path());
  EXPECT_TRUE(ExpectedPrimaryServices::isServiceCouplingEnabled()) << "missing file";
  for (const PropertyList& value : {PropertyList(1), PropertyList("YES"), PropertyList(false)}) {
    std::ofstream(file, std::ios::trunc) << platform::PropertyListSerialization::xmlString(Dict{{"DisableServiceCoupling", value}});
    EXPECT_TRUE(ExpectedPrimaryServices::isServiceCouplingEnabled()) << value.debugDescription();
  }
  std::ofstream(file, std::ios::trunc) << "garbage";
  EXPECT_TRUE(ExpectedPrimaryServices::isServiceCouplingEnabled());
}

}  // namespace
}  // namespace corvantis
