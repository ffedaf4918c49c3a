// Queries per second and median latency through the engine against a local dnsmasq, and the
// same load straight to that dnsmasq. Run by hand:
//
//   dns-engine-benchmark [--seconds 5] [--clients 16] [--threads 0]
//
// dnsmasq answers from a hosts file on 127.0.0.2; the engine listens on 127.0.0.1 in this
// process. Each client is a closed loop: one query, wait for its answer, the next.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Core/PrintLogger.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSDebugLog.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSProxy.hpp"

using namespace tamberlyn::helper::dns;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  std::size_t answered = 0;
  std::size_t lost = 0;
  double seconds = 0;
  double medianMicroseconds = 0;
  double qps() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

std::vector<std::uint8_t> makeQuery(std::uint16_t id) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"www", "example", "test"}) {
    q.push_back(static_cast<std::uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

Result load(const std::string& address, std::uint16_t port, int clients, std::chrono::seconds duration) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::size_t> lost(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &to.sin_addr);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::uint16_t id = static_cast<std::uint16_t>(c * 4096);
      std::uint8_t reply[4096];
      while (!stop.load(std::memory_order_relaxed)) {
        const auto query = makeQuery(++id);
        const auto sent = Clock::now();
        ::send(fd, query.data(), query.size(), 0);
        bool answered = false;
        // Lost queries are given up after a second; a late answer to one is skipped by its id.
        while (!answered) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 1000) <= 0) break;
          const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
          if (n >= 2 && ((reply[0] << 8) | reply[1]) == id) answered = true;
        }
        if (answered) {
          latencies[static_cast<std::size_t>(c)].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        } else {
          ++lost[static_cast<std::size_t>(c)];
        }
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (std::size_t c = 0; c < latencies.size(); ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    result.lost += lost[c];
  }
  result.answered = all.size();
  if (!all.empty()) {
    std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
    result.medianMicroseconds = all[all.size() / 2];
  }
  return result;
}

void print(const char* name, const Result& r) {
  std::printf("%-14s %10.0f queries/s   median %8.1f us   answered %zu   lost %zu\n", name, r.qps(),
              r.medianMicroseconds, r.answered, r.lost);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, clients = 16;
  std::size_t threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--threads")) threads = static_cast<std::size_t>(std::atoi(argv[i + 1]));
  }
  auto dir = corvantis::Platform::temporaryDirectory("dns-engine-benchmark");
  auto port = corvantis::Platform::freePortNumber(corvantis::SocketTransport::tcp);
  if (!dir || !port) return 1;
  std::ofstream(*dir / "hosts") << "10.1.2.3 www.example.test\n";
  std::filesystem::permissions(*dir, std::filesystem::perms(0755));
  std::filesystem::permissions(*dir / "hosts", std::filesystem::perms(0644));

  const std::string hostsArg = "--addn-hosts=" + (*dir / "hosts").string();
  const std::string portArg = "--port=" + std::to_string(*port);
  std::vector<const char*> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                   "--no-hosts", hostsArg.c_str(), "--listen-address=127.0.0.2", "--bind-interfaces",
                                   portArg.c_str(), "--pid-file=", "--log-facility=/dev/null", nullptr};
  pid_t dnsmasq = -1;
  if (posix_spawn(&dnsmasq, args[0], nullptr, nullptr, const_cast<char* const*>(args.data()), environ) != 0) {
    std::fprintf(stderr, "cannot start dnsmasq\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  setDNSLogger(std::make_shared<corvantis::PrintLogger>(corvantis::LogLevel::info, false));
  setDNSDebugLogging(false);
  DNSProxy proxy(std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("127.0.0.1")});
  proxy.setThreadCount(threads);
  proxy.endpoints()->endpoints().push_back(std::make_shared<DNSEndpoint>(
      *corvantis::IPAddress::fromString("127.0.0.2"), static_cast<std::uint16_t>(*port), DNSEndpoint::DNSNetworkProtocol::udp));
  std::thread engine([&] { proxy.start(); });
  int status = 0;
  if (proxy.waitUntilListening(std::chrono::seconds(5))) {
    std::printf("%d clients, %d s each, %u cores\n", clients, seconds, std::thread::hardware_concurrency());
    load("127.0.0.2", static_cast<std::uint16_t>(*port), clients, std::chrono::seconds(1));  // warm-up
    const auto direct = load("127.0.0.2", static_cast<std::uint16_t>(*port), clients, std::chrono::seconds(seconds));
    const auto through = load("127.0.0.1", proxy.listenPort(), clients, std::chrono::seconds(seconds));
    print("dnsmasq", direct);
    print("engine", through);
    std::printf("ratio engine/dnsmasq: %.2f of the queries per second, %.2fx the median latency\n",
                direct.qps() > 0 ? through.qps() / direct.qps() : 0,
                direct.medianMicroseconds > 0 ? through.medianMicroseconds / direct.medianMicroseconds : 0);
  } else {
    status = 1;
  }
  proxy.stop();
  engine.join();
  ::kill(dnsmasq, SIGTERM);
  ::waitpid(dnsmasq, nullptr, 0);
  std::filesystem::remove_all(*dir);
  return status;
}
