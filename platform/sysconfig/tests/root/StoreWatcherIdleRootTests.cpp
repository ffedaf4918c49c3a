// The store's watcher sleeps while nothing changes: in a namespace left as a connection leaves
// it (a TUN device with its address and routes, the service's keys written), its thread wakes
// no more than about once a second, and one change wakes it for one delivery.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/sysconfig/DynamicStore.hpp"
#include "tests/support/TwoUplinks.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Dict = PropertyList::Dictionary;
using Array = PropertyList::Array;

class StoreWatcherIdleRootTest : public testing::StoreFolders {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    StoreFolders::SetUp();
    DynamicStore::setSystemKeysSource(nullptr);
  }
};

// The context switches, voluntary and not, of the thread of this process with that name;
// nothing when there is no such thread.
std::optional<long> switchesOfThread(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return std::nullopt;
  std::optional<long> total;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string folder = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(folder + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream status(folder + "/status");
    long switches = 0;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        switches += std::stol(line.substr(line.find(':') + 1));
    total = switches;
    break;
  }
  ::closedir(tasks);
  return total;
}

TEST_F(StoreWatcherIdleRootTest, ConnectedAndIdleTheWatcherSleepsAndOneChangeWakesItOnce) {
  netns::Namespace ns("scidle");
  // Link-local addresses without duplicate detection: the kernel's news of new devices comes at
  // once rather than over the next seconds.
  for (const char* scope : {"all", "default"})
    ASSERT_EQ(ns.exec({"sysctl", "-qw", std::string("net.ipv6.conf.") + scope + ".accept_dad=0"}), 0);
  ASSERT_TRUE(testing::addTwoUplinks(ns));
  ASSERT_TRUE(netns::runIn(ns, [&] {
    std::mutex mutex;
    std::condition_variable changed;
    int dnsCalls = 0;
    auto store = DynamicStore::create("Tamberlyn", [&](DynamicStore&, const std::vector<std::string>& keys) {
      std::lock_guard lock(mutex);
      dnsCalls += static_cast<int>(std::count(keys.begin(), keys.end(), "State:/Network/Global/DNS"));
      changed.notify_all();
    });
    // What the application asks to hear of.
    ASSERT_TRUE(store->setNotificationKeys(
        {"State:/Network/Global/IPv4", "State:/Network/Global/IPv6", "State:/Network/Global/DNS"},
        {"State:/Network/Service/com.corvantis.Tamberlyn.*/DNS"}));
    ASSERT_TRUE(store->setDispatchQueue(DispatchQueue::create("com.corvantis.test.idle")));
    auto waitForDnsCalls = [&](int n) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 5s, [&] { return dnsCalls >= n; });
    };

    // The tunnel as OpenVPN leaves it, and the keys the helper writes for it.
    int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "utun3", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun, TUNSETIFF, &request), 0);
    ASSERT_EQ(ns.ip({"addr", "add", "10.8.0.2/24", "dev", "utun3"}), 0);
    ASSERT_EQ(ns.ip({"link", "set", "utun3", "up"}), 0);
    ASSERT_EQ(ns.ip({"route", "add", "0.0.0.0/1", "dev", "utun3"}), 0);
    ASSERT_EQ(ns.ip({"route", "add", "128.0.0.0/1", "dev", "utun3"}), 0);
    const std::string service = "State:/Network/Service/com.corvantis.Tamberlyn.utun3";
    auto helper = DynamicStore::create("TamberlynHelper");
    ASSERT_TRUE(helper->setMultiple(
        {{service + "/IPv4", Dict{{"OverridePrimary", std::int64_t{1}}, {"InterfaceName", "utun3"},
                                  {"Addresses", Array{"10.8.0.2"}}, {"Router", "10.8.0.1"}}},
         {service + "/DNS", Dict{{"ServerAddresses", Array{"10.8.0.1"}}}}},
        {}, {}));
    ASSERT_TRUE(waitForDnsCalls(1));
    // Idle starts when a second has passed without a wakeup.
    auto before = switchesOfThread("store-watcher");
    ASSERT_TRUE(before) << "the watcher's thread is named store-watcher";
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(1s);
      auto now = switchesOfThread("store-watcher");
      ASSERT_TRUE(now);
      if (std::exchange(before, now) == now) break;
    }
    std::this_thread::sleep_for(5s);
    auto idle = switchesOfThread("store-watcher");
    ASSERT_TRUE(idle);
    EXPECT_LE(*idle - *before, 5) << "wakeups of the watcher in 5 s with nothing changed";

    // One change, one delivery; then it sleeps again.
    ASSERT_TRUE(helper->setValue(service + "/DNS", Dict{{"ServerAddresses", Array{"10.8.0.53"}}}));
    ASSERT_TRUE(waitForDnsCalls(2));
    std::this_thread::sleep_for(500ms);
    auto settled = switchesOfThread("store-watcher");
    ASSERT_TRUE(settled);
    std::this_thread::sleep_for(2s);
    auto after = switchesOfThread("store-watcher");
    ASSERT_TRUE(after);
    EXPECT_LE(*after - *settled, 2) << "wakeups in 2 s after one change";
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(dnsCalls, 2);
    }
    store->setDispatchQueue(nullptr);
    ::close(tun);
  }));
}

}  // namespace
}  // namespace platform
