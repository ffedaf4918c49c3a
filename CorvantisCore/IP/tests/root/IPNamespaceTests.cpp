// Name resolution and hardware addresses inside a network namespace of our own.
//
// The outer test makes a namespace with a hosts file, a resolver configuration and a veth
// pair, then runs this same program inside it ("ip netns exec" bind-mounts
// /etc/netns/<name>/hosts and resolv.conf and remounts /sys) with only the InsideNamespace
// tests selected. Those tests skip unless they run there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "CorvantisCore/IP/EtherAddress.hpp"
#include "CorvantisCore/IP/IPHost.hpp"

extern char** environ;

using corvantis::EtherAddress;
using corvantis::IPAddress;
using corvantis::IPHost;
using namespace std::chrono_literals;

namespace {

const char* kInsideVariable = "TAMBERLYN_IP_TEST_NETNS";

const char* kHosts =
    "127.0.0.1 localhost\n"
    "10.0.0.5 multi.test\n"
    "10.0.0.6 multi.test\n"
    "10.0.0.5 multi.test\n"
    "fd00::5 multi.test\n"
    "10.0.0.7 cache.test\n";

bool insideNamespace() { return getenv(kInsideVariable) != nullptr; }

std::vector<IPAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<IPAddress> out;
  for (const char* t : texts) out.push_back(*IPAddress::fromString(t));
  return out;
}

// Rewrites the hosts file in place: inside the namespace it is a bind mount.
void writeHosts(const std::string& text) {
  std::ofstream out("/etc/hosts", std::ios::trunc);
  out << text;
}

// Runs a program and waits for it, killing it (by its pid) after the time limit.
int run(const std::vector<std::string>& argv, std::chrono::seconds limit = 20s, char** env = environ) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env) != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Namespace {
  std::string name;
  std::filesystem::path etc;

  Namespace() : name("tmbip" + std::to_string(getpid()) + "x" + std::to_string(std::rand() % 100000)) {
    etc = std::filesystem::path("/etc/netns") / name;
  }
  ~Namespace() {
    run({"ip", "netns", "del", name});
    std::error_code ignored;
    std::filesystem::remove_all(etc, ignored);
  }
  int exec(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name});
    return run(argv);
  }
};

// A DNS server on 127.0.0.1:53 that answers A queries for slow.test after a delay, with
// 10.9.9.1 for the first query, 10.9.9.2 for the second and so on; anything else is NXDOMAIN.
class SlowDNSServer {
 public:
  explicit SlowDNSServer(std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~SlowDNSServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  int slowQueries() const { return slowQueries_; }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> reply;
    sockaddr_in peer;
  };

  void serve() {
    std::vector<Pending> pending;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        std::uint8_t query[512];
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &length);
        if (n > 12) handle(std::vector<std::uint8_t>(query, query + n), peer, pending);
      }
      auto now = std::chrono::steady_clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->due <= now) {
          sendto(fd_, it->reply.data(), it->reply.size(), 0, reinterpret_cast<sockaddr*>(&it->peer), sizeof it->peer);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void handle(const std::vector<std::uint8_t>& query, const sockaddr_in& peer, std::vector<Pending>& pending) {
    std::size_t at = 12;
    std::string name;
    while (at < query.size() && query[at] != 0) {
      std::size_t length = query[at];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&query[at + 1]), std::min(length, query.size() - at - 1));
      at += length + 1;
    }
    if (at + 5 > query.size()) return;
    std::uint16_t type = static_cast<std::uint16_t>(query[at + 1] << 8 | query[at + 2]);
    std::size_t questionEnd = at + 5;
    bool slow = name == "slow.test" && type == 1;
    std::vector<std::uint8_t> reply = {query[0], query[1], 0x81, static_cast<std::uint8_t>(slow ? 0x80 : 0x83),
                                       0, 1, 0, static_cast<std::uint8_t>(slow ? 1 : 0), 0, 0, 0, 0};
    reply.insert(reply.end(), query.begin() + 12, query.begin() + static_cast<long>(questionEnd));
    if (!slow) {
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
      return;
    }
    int count = ++slowQueries_;
    const std::uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 9, static_cast<std::uint8_t>(count)};
    reply.insert(reply.end(), std::begin(answer), std::end(answer));
    pending.push_back({std::chrono::steady_clock::now() + delay_, reply, peer});
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> slowQueries_{0};
  std::thread thread_;
};

}  // namespace

TEST(IPNamespace, ResolutionAndHardwareAddressesInsideANamespace) {
  if (insideNamespace()) GTEST_SKIP() << "already inside";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";

  Namespace ns;
  std::filesystem::create_directories(ns.etc);
  std::ofstream(ns.etc / "hosts") << kHosts;
  std::ofstream(ns.etc / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:4 attempts:1\n";
  ASSERT_EQ(run({"ip", "netns", "add", ns.name}), 0);
  ASSERT_EQ(ns.exec({"ip", "link", "set", "lo", "up"}), 0);
  ASSERT_EQ(ns.exec({"ip", "link", "add", "tmbva", "address", "02:11:22:33:44:55", "type", "veth", "peer", "name",
                     "tmbvb", "address", "02:11:22:33:44:66"}),
            0);
  ASSERT_EQ(ns.exec({"ip", "link", "set", "tmbva", "up"}), 0);
  ASSERT_EQ(ns.exec({"ip", "link", "set", "tmbvb", "up"}), 0);
  ASSERT_EQ(ns.exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "tmbva"}), 0);
  ASSERT_EQ(ns.exec({"ip", "route", "add", "default", "via", "10.77.0.2", "dev", "tmbva"}), 0);

  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.push_back(*e);
  environment.push_back(std::string(kInsideVariable) + "=" + ns.name);
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  EXPECT_EQ(run({"ip", "netns", "exec", ns.name, self, "--gtest_filter=InsideNamespace.*"}, 45s, env.data()), 0)
      << "the tests inside the namespace failed (see their output above)";
}

TEST(InsideNamespace, HostsFileAddressesOnceEachInOrder) {
  if (!insideNamespace()) GTEST_SKIP() << "runs inside the namespace of IPNamespace";
  auto host = *IPHost::make("Multi.Test");
  EXPECT_EQ(host.resolve({IPAddress::Family::IPv4, false}), addresses({"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(host.resolve({IPAddress::Family::IPv6, false}), addresses({"fd00::5"}));
  auto all = host.resolve();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& a : addresses({"10.0.0.5", "10.0.0.6", "fd00::5"}))
    EXPECT_NE(std::find(all.begin(), all.end(), a), all.end()) << a.description();
  EXPECT_EQ(host.ipv4Addresses(), addresses({"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(host.ipv6Address(), IPAddress::fromString("fd00::5"));
}

TEST(InsideNamespace, CachesPerOptionSetAndNeverCachesErrors) {
  if (!insideNamespace()) GTEST_SKIP() << "runs inside the namespace of IPNamespace";
  writeHosts(kHosts);
  auto host = *IPHost::make("cache.test");
  EXPECT_EQ(host.resolve(), addresses({"10.0.0.7"}));

  std::string changed = kHosts;
  changed.replace(changed.find("10.0.0.7"), 8, "10.0.0.8");
  changed += "10.0.0.9 late.test\n";
  writeHosts(changed);
  EXPECT_EQ(host.resolve(), addresses({"10.0.0.7"})) << "the same options come from the cache";
  auto copy = host;
  EXPECT_EQ(copy.ipAddress(), IPAddress::fromString("10.0.0.7")) << "copies share the cache";
  EXPECT_EQ(host.resolve({IPAddress::Family::IPv4, false}), addresses({"10.0.0.8"})) << "other options look up";
  EXPECT_EQ(IPHost::make("cache.test")->resolve(), addresses({"10.0.0.8"}));

  // No name server listens yet: the resolver fails, and the failure is not kept.
  writeHosts(kHosts);
  auto late = *IPHost::make("late.test");
  try {
    late.resolve();
    ADD_FAILURE() << "late.test is in no hosts file yet";
  } catch (const IPHost::ResolutionError& error) {
    EXPECT_EQ(error.kind(), IPHost::ResolutionError::Kind::failed);
    EXPECT_NE(error.code(), 0);
    EXPECT_FALSE(error.description().empty());
  }
  EXPECT_FALSE(late.ipAddresses());
  writeHosts(changed);
  EXPECT_EQ(late.resolve(), addresses({"10.0.0.9"}));
  writeHosts(kHosts);
}

TEST(InsideNamespace, CancelledAsyncResolutionThrowsAtOnceAndCachesNothing) {
  if (!insideNamespace()) GTEST_SKIP() << "runs inside the namespace of IPNamespace";
  writeHosts(kHosts);
  SlowDNSServer server(1500ms);
  ASSERT_TRUE(server.bound());
  const IPHost::ResolutionOptions v4{IPAddress::Family::IPv4, false};
  auto host = *IPHost::make("slow.test");

  platform::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  try {
    host.resolve(v4, token);
    ADD_FAILURE() << "the resolution was cancelled";
  } catch (const IPHost::ResolutionError& error) {
    EXPECT_EQ(error, IPHost::ResolutionError::cancelled());
  }
  auto waited = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_LT(waited, 1200ms) << "cancellation must not wait for the resolver's answer";

  // The first answer (10.9.9.1) arrives later and is dropped.
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(server.slowQueries(), 1);
  EXPECT_EQ(host.resolve(v4, platform::CancellationToken()), addresses({"10.9.9.2"}));
  EXPECT_EQ(host.resolve(v4, platform::CancellationToken()), addresses({"10.9.9.2"}));
  EXPECT_EQ(server.slowQueries(), 2) << "the successful answer is cached";
}

TEST(InsideNamespace, HardwareAddressesOfTheNamespacesInterfaces) {
  if (!insideNamespace()) GTEST_SKIP() << "runs inside the namespace of IPNamespace";
  auto a = *EtherAddress::fromAddress("02:11:22:33:44:55");
  auto b = *EtherAddress::fromAddress("02:11:22:33:44:66");
  EXPECT_EQ(EtherAddress::fromInterface("tmbva"), a);
  EXPECT_EQ(EtherAddress::fromInterface("tmbvb"), b);
  EXPECT_FALSE(EtherAddress::fromInterface("lo"));
  EXPECT_EQ(EtherAddress::defaultInterface(), a) << "the default route leaves through tmbva";
  auto all = EtherAddress::systemEtherAddresses();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(std::find(all.begin(), all.end(), a), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), b), all.end());
  auto first = EtherAddress::firstInterface();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first == a || *first == b);
}
