#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "CorvantisCore/Core/ClosureLogger.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSEndpoints.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSLogger.hpp"

namespace tamberlyn::helper::dns {
namespace {

using corvantis::IPAddress;
using Proto = DNSEndpoint::DNSNetworkProtocol;

class DNSEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setDNSLogger(std::make_shared<corvantis::ClosureLogger>(
        corvantis::LogLevel::debug,
        [this](corvantis::LogLevel level, const std::string& line) {
          std::lock_guard lock(mutex_);
          if (level == corvantis::LogLevel::debug) lines_.push_back(line);
        },
        [] {}));
  }
  void TearDown() override { setDNSLogger(nullptr); }

  std::shared_ptr<DNSEndpoint> endpoint(const char* address, std::uint16_t port = 53, Proto proto = Proto::udp) {
    return std::make_shared<DNSEndpoint>(*IPAddress::fromString(address), port, proto, clock());
  }
  DNSTimeSource clock() {
    return [this] { return now_.load(); };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clearLines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::size_t countLines(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  std::atomic<std::int64_t> now_{1'700'000'000};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(DNSEndpointsTest, DescriptionAndEquality) {
  auto a = endpoint("10.0.0.1");
  EXPECT_EQ(a->description(), "Endpoint (Address: 10.0.0.1, Port: 53, Proto: udp)");
  EXPECT_EQ(endpoint("2001:db8::53", 5353, Proto::tcp)->description(),
            "Endpoint (Address: 2001:db8::53, Port: 5353, Proto: tcp)");
  auto twin = endpoint("10.0.0.1");
  twin->markFailure();
  EXPECT_TRUE(*a == *twin) << "the failure state plays no part";
  EXPECT_FALSE(*a == *endpoint("10.0.0.1", 54));
  EXPECT_FALSE(*a == *endpoint("10.0.0.1", 53, Proto::tcp));
  EXPECT_FALSE(*a == *endpoint("10.0.0.2"));
  EXPECT_EQ(a->queue()->label(), "com.corvantis.Tamberlyn.dnsEndpoint");
}

TEST_F(DNSEndpointsTest, ThirdFailureSetsAsideAndEveryLaterOneSaysSo) {
  auto a = endpoint("10.0.0.1");
  const std::string failed = "Endpoint failed: " + a->description();
  const std::string setAside = "Endpoint set as failed unreachable: " + a->description();
  std::vector<std::vector<std::string>> expectedAfter = {
      {failed}, {failed, failed}, {failed, failed, failed, setAside}, {failed, failed, failed, setAside, failed, setAside}};
  for (std::size_t i = 0; i < expectedAfter.size(); ++i) {
    now_ += 7;
    a->markFailure();
    EXPECT_EQ(a->failureCount(), static_cast<int>(i + 1));
    EXPECT_EQ(a->lastFailureTime(), now_.load());
    EXPECT_EQ(a->isUnavailable(), i >= 2);
    EXPECT_EQ(lines(), expectedAfter[i]);
  }
  a->setReachable();
  EXPECT_FALSE(a->isUnavailable());
  EXPECT_EQ(a->failureCount(), 0);
  EXPECT_EQ(a->lastFailureTime(), 0);
  EXPECT_EQ(lines().back(), "Endpoint set as reachable: " + a->description());
}

TEST_F(DNSEndpointsTest, SelectionPrefersUsableThenSetAsideThenNothing) {
  auto a = endpoint("10.0.0.1"), b = endpoint("10.0.0.2");
  DNSEndpoints set({a, b}, {}, clock());
  EXPECT_EQ(set.queue()->label(), "com.corvantis.Tamberlyn.dnsEndpoints");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set.nextEndpoint("host.example", {}), a) << "order of the list";
  for (int i = 0; i < 3; ++i) a->markFailure();

  struct { const char* title; DNSEndpoints::EndpointList excluding; std::shared_ptr<DNSEndpoint> expected; } cases[] = {
      {"A set aside", {}, b},
      {"B left out: the set-aside A is better than none", {b}, a},
      {"an equal copy of B left out", {endpoint("10.0.0.2")}, a},
      {"both left out", {a, b}, nullptr},
      {"B over TCP is another endpoint", {endpoint("10.0.0.2", 53, Proto::tcp)}, b},
  };
  for (const auto& c : cases) EXPECT_EQ(set.nextEndpoint("host.example", c.excluding), c.expected) << c.title;

  for (int i = 0; i < 3; ++i) b->markFailure();
  EXPECT_EQ(set.nextEndpoint("host.example", {}), a) << "both set aside: the first candidate";
}

TEST_F(DNSEndpointsTest, SetAsideEndpointRecoversAtTheFirstSelectionAfter1800Seconds) {
  auto a = endpoint("10.0.0.1"), b = endpoint("10.0.0.2");
  DNSEndpoints set({a, b}, {}, clock());
  for (int i = 0; i < 3; ++i) a->markFailure();
  const std::int64_t lastFailure = now_;
  clearLines();

  now_ = lastFailure + 1800;
  EXPECT_EQ(set.nextEndpoint("host.example", {}), b);
  EXPECT_TRUE(a->isUnavailable());
  EXPECT_EQ(countLines("Endpoint set as reachable: "), 0u);

  now_ = lastFailure + 1801;
  EXPECT_TRUE(a->isUnavailable()) << "recovery is not timed, only done by a selection";
  EXPECT_EQ(set.nextEndpoint("host.example", {}), a);
  EXPECT_FALSE(a->isUnavailable());
  EXPECT_EQ(a->failureCount(), 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"Endpoint set as reachable: " + a->description()});

  // The count starts again from nothing: one new failure does not set it aside.
  a->markFailure();
  EXPECT_FALSE(a->isUnavailable());
}

// Every loop selects for every request: while a set-aside endpoint is not due back, the
// selections must not take turns on the queues, or the loops serve no more than one does. The
// queues are held meanwhile; a selection that entered one would wait until the holder gave up.
TEST_F(DNSEndpointsTest, SelectionEntersNoQueueUntilASetAsideEndpointIsDueBack) {
  auto a = endpoint("10.0.0.1"), b = endpoint("10.0.0.2");
  DNSEndpoints set({a, b}, {}, clock());
  for (int i = 0; i < 3; ++i) a->markFailure();
  std::promise<void> holding, selected;
  bool released = false;
  std::thread holder([&] {
    set.queue()->sync([&] {
      a->queue()->sync([&] {
        holding.set_value();
        released = selected.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      });
    });
  });
  holding.get_future().wait();
  now_ += 1800;
  EXPECT_EQ(set.nextEndpoint("host.example", {}), b);
  EXPECT_EQ(set.nextEndpoint("host.example", {b}), a) << "the set-aside one, better than none";
  selected.set_value();
  holder.join();
  EXPECT_TRUE(released) << "a selection waited for a queue";

  now_ += 1;
  EXPECT_EQ(set.nextEndpoint("host.example", {}), a) << "due back: recovered by this selection";
  EXPECT_FALSE(a->isUnavailable());
}

TEST_F(DNSEndpointsTest, RecoveryCoversPerDomainListsAndNetworkUnreachable) {
  auto primary = endpoint("10.0.0.1"), corp = endpoint("10.9.0.1");
  DNSEndpoints set({primary}, {{{"corp", "example"}, {corp}}}, clock());
  for (int i = 0; i < 3; ++i) corp->markFailure();
  primary->setNetworkUnreachable(true);  // never failed: its last failure time is 0
  now_ += 1801;
  set.recoverFailedEndpoints();
  EXPECT_FALSE(corp->isUnavailable());
  EXPECT_FALSE(primary->isUnavailable());
  EXPECT_FALSE(primary->networkUnreachable());
}

TEST_F(DNSEndpointsTest, LongestMatchingDomainChoosesTheList) {
  auto primary = endpoint("10.0.0.1"), example = endpoint("10.1.0.1"), corp = endpoint("10.2.0.1");
  DNSEndpoints set({primary}, {{{"example", "com"}, {example}}, {{"corp", "example", "com"}, {corp}}}, clock());
  struct { const char* name; std::shared_ptr<DNSEndpoint> expected; } cases[] = {
      {"host.corp.example.com", corp}, {"corp.example.com", corp},   {"host.example.com", example},
      {"example.com", example},        {"example.org", primary},     {"com", primary},
      {"", primary},                   {"xcorp.example.com", example}, {"host.corp.example.com.evil", primary},
  };
  for (const auto& c : cases) EXPECT_EQ(set.nextEndpoint(c.name, {}), c.expected) << c.name;

  // A matching list whose endpoints are all left out gives none; the primary list is no fall-back.
  EXPECT_EQ(set.nextEndpoint("host.corp.example.com", {corp}), nullptr);
}

TEST_F(DNSEndpointsTest, CopiesShareNothingAndTakeTheProtocol) {
  auto a = endpoint("10.0.0.1"), corp = endpoint("10.2.0.1");
  DNSEndpoints original({a}, {{{"corp"}, {corp}}}, clock());
  for (int i = 0; i < 3; ++i) a->markFailure();

  auto udp = original.copy(), tcp = original.copy();
  udp->setNetworkProtocol(Proto::udp);
  tcp->setNetworkProtocol(Proto::tcp);
  ASSERT_EQ(tcp->endpoints().size(), 1u);
  EXPECT_NE(tcp->endpoints()[0], a);
  EXPECT_NE(tcp->endpoints()[0]->queue(), a->queue());
  EXPECT_FALSE(tcp->endpoints()[0]->isUnavailable()) << "failure state is not copied";
  EXPECT_EQ(tcp->endpoints()[0]->networkProtocol(), Proto::tcp);
  EXPECT_EQ(tcp->splitEndpoints().at({"corp"})[0]->networkProtocol(), Proto::tcp);
  EXPECT_EQ(udp->endpoints()[0]->networkProtocol(), Proto::udp);

  for (int i = 0; i < 3; ++i) tcp->endpoints()[0]->markFailure();
  EXPECT_FALSE(udp->endpoints()[0]->isUnavailable()) << "TCP failures stay on the TCP side";
  EXPECT_EQ(original.endpoints()[0]->networkProtocol(), Proto::udp);
}

TEST_F(DNSEndpointsTest, FailuresFromManyThreadsAreAllCounted) {
  auto a = endpoint("10.0.0.1");
  DNSEndpoints set({a, endpoint("10.0.0.2")}, {}, clock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        a->markFailure();
        set.nextEndpoint("host.example", {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(a->failureCount(), 1600);
}

TEST_F(DNSEndpointsTest, CallersAlreadyOnTheQueuesDoNotDeadlock) {
  // The forwarding logic runs these on the set's and the endpoint's queues itself.
  auto a = endpoint("10.0.0.1");
  DNSEndpoints set({a}, {}, clock());
  a->queue()->sync([&] {
    a->markFailure();
    EXPECT_EQ(a->failureCount(), 1);
  });
  auto chosen = set.queue()->syncResult([&] { return set.nextEndpoint("host.example", {}); });
  EXPECT_EQ(chosen, a);
}

}  // namespace
}  // namespace tamberlyn::helper::dns
