#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/sysconfig/DynamicStore.hpp"
#include "platform/sysconfig/SystemNetworkState.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace platform {
namespace {

using Dict = PropertyList::Dictionary;

class DynamicStoreTest : public testing::StoreFolders {};

// Collects the keys the callbacks report.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> calls;

  DynamicStore::Callback callback() {
    return [this](DynamicStore&, const std::vector<std::string>& keys) {
      std::lock_guard lock(mutex);
      calls.push_back(keys);
      changed.notify_all();
    };
  }
  bool waitForKey(const std::string& key, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      for (const auto& call : calls)
        for (const auto& k : call)
          if (k == key) return true;
      return false;
    });
  }
  std::set<std::string> allKeys() {
    std::lock_guard lock(mutex);
    std::set<std::string> keys;
    for (const auto& call : calls) keys.insert(call.begin(), call.end());
    return keys;
  }
};

void runInChild(const std::function<void()>& body) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DynamicStoreTest, WrittenValuesRoundTripAndHideComputedOnes) {
  systemKeys["State:/Network/Global/DNS"] = Dict{{"ServerAddresses", PropertyList::Array{"192.0.2.53"}}};
  auto store = DynamicStore::create("Tamberlyn");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->copyValue("Setup:/Network/Service/a/DNS"));

  Dict dns{{"ServerAddresses", PropertyList::Array{"10.0.0.1"}}, {"DomainName", "corp.example"}};
  ASSERT_TRUE(store->setValue("Setup:/Network/Service/a/DNS", dns));
  EXPECT_EQ(store->copyValue("Setup:/Network/Service/a/DNS"), PropertyList(dns));
  // Another session, as another process would, reads the same value.
  EXPECT_EQ(DynamicStore::create("Other")->copyValue("Setup:/Network/Service/a/DNS"), PropertyList(dns));

  EXPECT_EQ(store->copyValue("State:/Network/Global/DNS"), PropertyList(systemKeys["State:/Network/Global/DNS"]));
  EXPECT_FALSE(store->removeValue("State:/Network/Global/DNS")) << "computed keys cannot be removed";
  ASSERT_TRUE(store->setValue("State:/Network/Global/DNS", "written"));
  EXPECT_EQ(store->copyValue("State:/Network/Global/DNS"), PropertyList("written"));
  EXPECT_TRUE(store->removeValue("State:/Network/Global/DNS"));
  EXPECT_EQ(store->copyValue("State:/Network/Global/DNS"), PropertyList(systemKeys["State:/Network/Global/DNS"]));

  EXPECT_TRUE(store->removeValue("Setup:/Network/Service/a/DNS"));
  EXPECT_FALSE(store->removeValue("Setup:/Network/Service/a/DNS"));
  EXPECT_FALSE(store->copyValue("Setup:/Network/Service/a/DNS"));
  EXPECT_FALSE(store->setValue("", "x"));

  // Keys are names, never paths.
  for (const std::string key : {"../escape", ".lock", "a/../../b", "%2F"}) {
    ASSERT_TRUE(store->setValue(key, key)) << key;
    EXPECT_EQ(store->copyValue(key), PropertyList(key)) << key;
  }
  EXPECT_EQ(store->copyKeyList("\\.lock"), std::vector<std::string>{".lock"});
  EXPECT_FALSE(std::filesystem::exists(root / "run" / "escape.plist"));
  EXPECT_TRUE(store->setValue("after", 1)) << "the store's lock file is intact";
}

TEST_F(DynamicStoreTest, PatternsMatchWholeKeys) {
  systemKeys["State:/Network/Service/eth0/IPv4"] = Dict{{"InterfaceName", "eth0"}};
  auto store = DynamicStore::create("Tamberlyn");
  ASSERT_TRUE(store->setMultiple({{"State:/Network/Service/com.corvantis.Tamberlyn.utun3/DNS", Dict{}},
                                  {"State:/Network/Service/com.corvantis.Tamberlyn.utun3/DNSx", Dict{}},
                                  {"State:/Network/Service/other/DNS", Dict{}},
                                  {"Setup:/Network/Service/com.corvantis.Tamberlyn.utun3", Dict{}},
                                  {"State:/Network/Interface/feth20/VPN", Dict{{"Owner", "Tamberlyn"}}}},
                                 {}, {}));

  struct Case {
    std::string pattern;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"State:/Network/Service/com.corvantis.Tamberlyn.*/DNS",
       {"State:/Network/Service/com.corvantis.Tamberlyn.utun3/DNS"}},
      {"(Setup|State):/Network/Service/com.corvantis.Tamberlyn..*/.*",
       {"State:/Network/Service/com.corvantis.Tamberlyn.utun3/DNS",
        "State:/Network/Service/com.corvantis.Tamberlyn.utun3/DNSx"}},
      {"State:/Network/Service/.*/IPv4", {"State:/Network/Service/eth0/IPv4"}},
      {"State:/Network/Interface/feth.*/VPN", {"State:/Network/Interface/feth20/VPN"}},
      {"Network", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(store->copyKeyList(c.pattern), c.keys) << c.pattern;

  auto both = store->copyMultiple({"State:/Network/Service/other/DNS", "State:/None"},
                                  {"State:/Network/Interface/.*"});
  EXPECT_EQ(both.size(), 2u);
  EXPECT_TRUE(both.contains("State:/Network/Service/other/DNS"));
  EXPECT_TRUE(both.contains("State:/Network/Interface/feth20/VPN"));

  EXPECT_TRUE(store->copyKeyList("(unclosed").empty());
  EXPECT_FALSE(store->setNotificationKeys({}, {"(unclosed"}));
}

TEST_F(DynamicStoreTest, SetMultipleRemovesThenSetsAndAddRefusesExistingKeys) {
  auto store = DynamicStore::create("Tamberlyn");
  ASSERT_TRUE(store->setMultiple({{"Setup:/S/IPv6", "old"}, {"Setup:/S/IPv4", "v4"}}, {}, {}));
  ASSERT_TRUE(store->setMultiple({{"Setup:/S/IPv6", "manual"}}, {"Setup:/S/IPv6", "Setup:/S/IPv4", "Setup:/Absent"}, {}));
  EXPECT_EQ(store->copyValue("Setup:/S/IPv6"), PropertyList("manual"));
  EXPECT_FALSE(store->copyValue("Setup:/S/IPv4"));

  EXPECT_FALSE(store->addValue("Setup:/S/IPv6", "again"));
  EXPECT_TRUE(store->addValue("Setup:/S/New", 1));
  EXPECT_EQ(store->copyValue("Setup:/S/New"), PropertyList(1));
}

TEST_F(DynamicStoreTest, TemporaryValuesEndWithTheirSessionOrProcess) {
  auto keeper = DynamicStore::create("Keeper");
  {
    auto session = DynamicStore::create("Tamberlyn");
    ASSERT_TRUE(session->addTemporaryValue("State:/Network/Interface/en5/RefreshConfiguration", Dict{}));
    EXPECT_FALSE(keeper->addTemporaryValue("State:/Network/Interface/en5/RefreshConfiguration", Dict{}));
    EXPECT_EQ(keeper->copyValue("State:/Network/Interface/en5/RefreshConfiguration"), PropertyList(Dict{}));
  }
  EXPECT_FALSE(keeper->copyValue("State:/Network/Interface/en5/RefreshConfiguration"));

  // A process that dies without ending its session leaves nothing that readers see.
  runInChild([] {
    auto session = DynamicStore::create("Child");
    if (!session || !session->addTemporaryValue("State:/Temporary/Child", "x")) _exit(1);
    _exit(0);  // no destructor runs
  });
  EXPECT_FALSE(keeper->copyValue("State:/Temporary/Child"));
  EXPECT_TRUE(keeper->copyKeyList("State:/Temporary/.*").empty());
  EXPECT_TRUE(keeper->addValue("State:/Temporary/Child", "mine"));
}

TEST_F(DynamicStoreTest, OverridingServiceBecomesPrimaryWithItsDNS) {
  systemKeys["State:/Network/Global/IPv4"] = Dict{{"PrimaryService", "eth0"}, {"PrimaryInterface", "eth0"}};
  systemKeys["State:/Network/Global/DNS"] = Dict{{"ServerAddresses", PropertyList::Array{"192.0.2.53"}}};
  auto store = DynamicStore::create("Tamberlyn");
  const std::string full = "com.corvantis.Tamberlyn.primary";
  Dict dns{{"ServerAddresses", PropertyList::Array{"127.0.0.1"}}, {"SearchDomains", PropertyList::Array{"corp"}}};
  ASSERT_TRUE(store->setMultiple(
      {{"State:/Network/Service/" + full + "/IPv4",
        Dict{{"Addresses", PropertyList::Array{"10.0.0.2"}}, {"InterfaceName", "eth0"}, {"OverridePrimary", 1},
             {"Router", "10.0.0.1"}, {"VPNInterface", "utun3"}}},
       {"State:/Network/Service/" + full + "/DNS", dns}},
      {}, {}));
  EXPECT_EQ(store->copyValue("State:/Network/Global/IPv4"),
            PropertyList(Dict{{"PrimaryService", full}, {"PrimaryInterface", "eth0"}, {"Router", "10.0.0.1"}}));
  EXPECT_EQ(store->copyValue("State:/Network/Global/DNS"), PropertyList(dns));

  ASSERT_TRUE(store->setMultiple({}, {"State:/Network/Service/" + full + "/IPv4"}, {}));
  EXPECT_EQ(store->copyValue("State:/Network/Global/IPv4"), PropertyList(systemKeys["State:/Network/Global/IPv4"]));
  EXPECT_EQ(store->copyValue("State:/Network/Global/DNS"), PropertyList(systemKeys["State:/Network/Global/DNS"]));
}

TEST_F(DynamicStoreTest, WatcherHearsChangesMadeByAnotherProcess) {
  Heard heard;
  auto queue = DispatchQueue::create("com.corvantis.test.store");
  auto watcher = DynamicStore::create("Watcher", heard.callback());
  ASSERT_TRUE(watcher->setNotificationKeys({"State:/Network/Global/IPv4"},
                                           {"State:/Network/Service/com.corvantis.Tamberlyn.*/DNS"}));
  ASSERT_TRUE(watcher->setDispatchQueue(queue));

  const std::string dnsKey = "State:/Network/Service/com.corvantis.Tamberlyn.utun3/DNS";
  runInChild([&] {
    auto writer = DynamicStore::create("Tamberlyn");
    if (!writer->setMultiple({{dnsKey, Dict{}}, {"State:/Network/Service/other/DNS", Dict{}}}, {}, {})) _exit(1);
  });
  ASSERT_TRUE(heard.waitForKey(dnsKey));

  // A notification without a change, and a computed key that follows a written override.
  runInChild([&] {
    auto writer = DynamicStore::create("Tamberlyn");
    writer->notifyValue(dnsKey);
    writer->setValue("State:/Network/Service/X/IPv4", Dict{{"InterfaceName", "eth9"}, {"OverridePrimary", 1}});
  });
  ASSERT_TRUE(heard.waitForKey("State:/Network/Global/IPv4"));
  auto keys = heard.allKeys();
  EXPECT_FALSE(keys.contains("State:/Network/Service/other/DNS"));
  EXPECT_FALSE(keys.contains("State:/Network/Service/X/IPv4"));

  {
    std::lock_guard lock(heard.mutex);
    heard.calls.clear();
  }
  watcher->setDispatchQueue(nullptr);
  {
    auto writer = DynamicStore::create("Tamberlyn");
    writer->removeValue(dnsKey);
  }
  EXPECT_FALSE(heard.waitForKey(dnsKey, std::chrono::milliseconds(300))) << "delivery stopped";
}

TEST_F(DynamicStoreTest, OneChangeOfManyKeysIsHeardTogether) {
  Heard heard;
  auto queue = DispatchQueue::create("com.corvantis.test.store");
  auto watcher = DynamicStore::create("Watcher", heard.callback());
  watcher->setNotificationKeys({}, {"Setup:/Network/Service/S/.*"});
  watcher->setDispatchQueue(queue);
  auto writer = DynamicStore::create("Tamberlyn");
  Dict many;
  for (int i = 0; i < 20; ++i) many["Setup:/Network/Service/S/K" + std::to_string(i)] = i;
  ASSERT_TRUE(writer->setMultiple(many, {}, {}));
  ASSERT_TRUE(heard.waitForKey("Setup:/Network/Service/S/K19"));
  std::lock_guard lock(heard.mutex);
  ASSERT_EQ(heard.calls.size(), 1u);
  EXPECT_EQ(heard.calls[0].size(), 20u);
}

TEST(SystemNetworkStateTest, ResolverConfiguration) {
  struct Case {
    std::string text;
    PropertyList::Dictionary expected;
  };
  const Case cases[] = {
      {"nameserver 10.0.0.1\nnameserver fd00::1\nsearch a.example b.example\n",
       {{"ServerAddresses", PropertyList::Array{"10.0.0.1", "fd00::1"}},
        {"SearchDomains", PropertyList::Array{"a.example", "b.example"}}}},
      {"# comment\n; other\ndomain corp.example\nsearch x.example # trailing\n",
       {{"SearchDomains", PropertyList::Array{"x.example"}}}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PropertyList(SystemNetworkState::resolverConfiguration(c.text)), PropertyList(c.expected)) << c.text;
}

}  // namespace
}  // namespace platform
